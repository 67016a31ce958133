export * from './replyText';
export * from './results';
export * from './labels';
export * from './structured';
export { StructuredReply, type StructuredReplyProps } from './StructuredReply';
export * from './chars';
