// The engine that stands in for the program in a plain browser: not written yet.
export {};
