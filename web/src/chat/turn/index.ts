// The steps every turn handler takes, in the order of a turn: start, history, route, records, finish.

export * from './context';
export * from './start';
export * from './history';
export * from './route';
export * from './records';
export * from './finish';
