// The one engine object the page calls: not written yet.
export {};
