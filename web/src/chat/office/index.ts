export * from './body';
export * from './sheets';
export * from './checks';
export * from './material';
export * from './officeFiles';
export * from './officeTask';
