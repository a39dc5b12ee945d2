// The page's side of the window: its behaviours are not written yet.
export {};
