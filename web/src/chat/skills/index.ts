export * from './catalogue';
export * from './prompts';
export * from './xiaohongshu';
