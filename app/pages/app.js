// The page's screens: not written yet. Loading its modules is all it does.
import "./shell.js";
import "./engine.js";
import { APP_VERSION } from "./version.js";

void APP_VERSION;
