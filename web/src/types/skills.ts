// The ids of the skills the page knows and of the tools its switches grant.

export const SKILL_IDS = {
  productImage: 'nuvra.visual.product_image',
  descriptionImages: 'nuvra.visual.description_images',
  poster: 'nuvra.visual.poster',
  video: 'nuvra.visual.video',
  hotTopics: 'nuvra.self_media.hot_topics',
  shortVideo: 'nuvra.copywriter.short_video',
  liveScript: 'nuvra.copywriter.live_script',
  xiaohongshu: 'nuvra.copywriter.xiaohongshu',
  xiaohongshuAnalytics: 'nuvra.store_manager.xiaohongshu_analytics',
  douStore: 'nuvra.store_manager.dou_store_rpa',
  storeOperations: 'nuvra.store_manager.operations',
  douyinSelection: 'nuvra.store_manager.douyin_selection',
  office: 'nuvra.document.office',
  presentation: 'nuvra.document.presentation',
  pdf: 'nuvra.document.pdf',
} as const;

export type SkillId = (typeof SKILL_IDS)[keyof typeof SKILL_IDS];

// Tools (not skills) that the page's switches grant by id.
export const TOOL_IDS = {
  deleteFiles: 'library.delete',
  shortVideoCapture: 'nuvra.short_video_capture',
  videoReverse: 'nuvra.video_reverse',
  docx: 'office.docx.generate',
  xlsx: 'office.xlsx.generate',
} as const;
