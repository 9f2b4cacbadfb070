export * from './controls';
export * from './layout';
export * from './status';
export * from './Modal';
export * from './dialogs';
export * from './useLoader';
export * from './useJob';
export * from './JobConsole';
