// The page's side of the window: its behaviours are not written yet.

/** The tab-storage key that holds the light or dark choice outside the program's window. */
export const BROWSER_THEME_KEY = "tarnik-import-theme";
