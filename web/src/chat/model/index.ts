export * from './cloudChat';
export * from './imageContent';
export * from './compaction';
export * from './webSearchSummary';
