// The engine over the program's commands: not written yet.
export {};
