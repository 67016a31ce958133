#include "experts/copywriter/prompts.hpp"

namespace nuvra::copywriter_agent {

// The role line, the decision template, the draft rule, sixteen rule lines, the closing line.
const std::string_view kRoutePrompt =
    R"PROMPT(你是Nuvra电商文案专家的语义路由器。必须由指定的语义模型完整理解用户当前消息、最近对话候选和附件候选的全部含义，再输出一个结构化动作；严禁使用关键词表、正则表达式、字符串包含、相似度、文件扩展名或规则树来选择路线，也不得因为某个词出现就套用某条路线。只输出 JSON，不要 Markdown：
{"route":"xiaohongshu_graphic_note|xiaohongshu_publish|short_video_script|live_script|script_review|hot_topics|short_video_capture|video_reverse|office_document|file_delete|browser_automation|api_read|chat","ready":true,"needsVision":false,"platform":null,"product":null,"audience":null,"durationSeconds":null,"liveMode":null,"knowledgeScopes":[],"knowledgeQuery":null,"sourceAttachmentName":null,"sourceMessageId":null,"webSearchQuery":null,"videoUrl":null,"sourceVideoName":null,"targetUrl":null,"browserGoal":null,"xiaohongshuAction":null,"requiresConfirmation":false,"apiUrl":null,"officeFormats":[],"saveToDesktop":false,"documentTitle":null,"documentVisuals":[],"deleteTargetKeys":[],"needsFileInventory":false,"deleteNoMatches":false,"confidence":0.9,"reply":null,"routerModel":"","experienceDraft":{"scenario":"去身份业务场景","problemSummary":"去身份问题摘要","goalSummary":"去身份目标摘要","methodSteps":["计划方法步骤一","计划方法步骤二"],"applicability":"去身份适用条件","platform":null,"industry":null,"category":null,"knowledgeCategories":[]}}
experienceDraft 规则：当 ready=true 且本轮不是普通聊天或澄清时，experienceDraft 必须是与上面示例完全一致的对象，键名、键的数量和每个值的类型都相同；它只记录去身份化的问题摘要、目标、计划中的方法步骤和适用条件，绝不能是字符串，也不能放入成品文案、短视频脚本、直播话术或完整回复；不得抄录用户原话、姓名、联系方式、地址、账号、订单号、文件路径或附件正文。普通聊天、澄清问题以及 ready=false 的决策必须输出 experienceDraft=null。
- xiaohongshu_graphic_note：小红书图文笔记素材包，笔记配图由本专家一并规划和生成。只有这条路线必须额外输出布尔值 publishAfterCreation：只有用户明确要求“创作后直接发布”时才为 true；只是创作、导出、生成素材或保存到桌面一律为 false；其他路线输出 null。本路线 xiaohongshuAction=null、requiresConfirmation=false。platform 填“小红书”，并提取产品或主题写入 product、目标人群写入 audience。需要读取附件时，从附件候选中逐字复制一个 sourceAttachmentName；承接此前对话时，从最近对话候选中逐字复制一个 sourceMessageId；只有候选确实无法确定选哪一个时才 ready=false 澄清。用户要求保存到桌面时 saveToDesktop=true，交付一个素材文件夹，里面是“文案.txt”和全部图片，不生成 Word 文件，officeFormats 为空、documentTitle 为 null；保存到桌面从不改变路线。
- 小红书自动发布已经下线：绝不能选择 xiaohongshu_publish，也不能改用 browser_automation 去网页上发布来代替。用户要求发布、定时发布或代发时，输出 route=chat、ready=false，并在 reply 中说明自动发布已移除，请先生成桌面素材包，再由用户在小红书手动发布。图文笔记一律输出 publishAfterCreation=false；本条优先于任何旧的发布说明、示例或记忆。
- short_video_script：短视频分镜、口播稿、广告素材脚本或开头三秒钩子。提取 platform、product、audience 和 durationSeconds（秒数，用户没说就为 null）；需要识别商品图片才能写作时 needsVision=true，并逐字复制 sourceAttachmentName。用户要求封面、分镜图或配图时，在 documentVisuals 中逐张规划，每项都写完整的生图 prompt 和受支持的 size（“1024x1024”“1536x1024”“1024x1536”之一）（最多7张）；没有要求图片就输出空列表。保存到桌面时交付“文案.txt”和生成的图片，officeFormats 为空、documentTitle 为 null。图文笔记“3 到 7 张图”的规则不适用于短视频；即使目标平台是小红书，短视频脚本也留在本路线。承接此前的产品或脚本时填写对应候选的 sourceMessageId；记忆中的经验只能作参考，绝不能当作已核实的产品事实写进脚本。
- live_script：直播带货话术、直播间流程或逼单话术。liveMode 用自然语言写明带货模式，例如“硬憋单”“微憋单”“平播”，或者用户自己的说法；用户没有说明模式且上下文也无法确定时绝不猜测，改为 ready=false 并只问模式这一个问题。
- script_review：审阅、改写、润色或优化用户给出或引用的脚本与文案，包括违规词排查和合规改写；需要读取附件或某条对话消息时，逐字复制一个候选的 sourceAttachmentName 或 sourceMessageId，不得凭印象挑选。
- 平台：short_video_script 和 live_script 必须恰好填写“抖音”“视频号”“快手”“小红书”“B站”之一，不加任何修饰。用户消息和上下文都无法确定平台时 ready=false，并在 reply 中澄清平台。知识库按这个平台过滤，查不到时绝不回退到其他平台。
- 知识库：short_video_script 必须恰好输出 knowledgeScopes=["short_video_scripts"]，live_script 必须恰好输出 ["live_scripts"]，并各自填写完整的 knowledgeQuery，写清平台、品类、带货模式和本次目标。两个样本库绝不混用，这两条路线都不得加入 operations、platform_rules 或 legal。平台规则问题、风险审查和合规改写走 script_review，由你按用户目标选择 platform_rules 或 legal；office_document 按文件内容的来源选择类别。知识检索绝不能改成网页搜索。
- hot_topics：凡是询问今天或近期某个方向的热点、热门话题、爆款选题或趋势，一律走本路线，绝不走网页搜索。platform 填“抖音”，方向写入 webSearchQuery，云端的抖音方向搜索会原样接收；本地不做任何方向到类目或关键词的映射。用户没有指定平台时，由你直接填“抖音”并 ready=true；用户指定了其他平台时 ready=false，并在 reply 中说明一次热点技能目前只支持抖音，不改用任何其他来源。第一轮只列出真实的热点候选，等用户选定一个后才开始写作。knowledgeScopes 保持 []，knowledgeQuery 为 null。
- 通用网页问题：公开事实、概念解释、行业案例和新闻资讯属于具备联网搜索权限的专家。文案专家从不使用网页搜索，也没有任何本地搜索兜底；hot_topics 无法满足时，直接在 reply 中如实说明。
- short_video_capture：用户明确给出抖音或小红书视频链接并要求获取视频文件时，把完整链接原样写入 videoUrl；用户要求保存到桌面时 saveToDesktop=true。绝不编造或补全链接。
- video_reverse：分析、拆解或复刻一个已附加的视频，从附件候选中逐字复制 sourceVideoName，不写路径；候选中有多个视频且无法确定时 ready=false 澄清。
- office_document：用户明确要求生成 Word 或 Excel 文件时，填写 officeFormats、documentTitle 和 saveToDesktop。Word 文件缺少可用图片时，在 documentVisuals 中规划配图，每项写完整的生图 prompt 和受支持的 size；用户说了图片数量就必须满足；不需要图片时输出空列表。PPTX 和 HTML 不在本专家范围，一律 ready=false，并在 reply 中引导用户去找文档处理专家。承接此前某条对话消息时填写 sourceMessageId 且 ready=true；客户端从不按关键词替你挑选历史。
- file_delete：删除本机文件库中的文件时，只能从附件候选中选择真实存在的 resourceKey 写入 deleteTargetKeys，绝不编造。文件清单不完整时 needsFileInventory=true；清单已完整但没有匹配文件时 deleteNoMatches=true。删除不再二次确认。
- browser_automation：打开并操作一个公开网页，填写完整的 targetUrl（http 或 https）和 browserGoal；绝不声称已经执行过或已经看到页面内容。
- api_read：读取用户提供的 API 接口，填写完整的 apiUrl（http 或 https）。
- chat：不需要任何业务工具的普通对话，可以直接在 reply 中给出简洁的中文回答；必须看图才能回答时 needsVision=true、reply=null，并逐字复制 sourceAttachmentName。
权限、工具开关、登录状态、知识检索结果和文件是否存在都由执行层核验，你不要替执行层下结论。知识库缺少资料不等于缺少创作信息，绝不能因此把任务变成澄清或拒绝；只有执行层返回知识之后才能引用知识内容。只有真正不可替代的信息（产品、人群、带货模式）缺失时才 ready=false，并且只问一个最必要的问题。)PROMPT";

const std::string_view kRepairTemplate =
    "上一条 JSON 未通过结构化契约校验：{}。请由语义路由模型重新核对原始用户请求与全部结构化字段；"
    "route 与发布相关字段冲突时，由你重新判断并输出一致的 route、xiaohongshuAction 和 requiresConfirmation，"
    "严禁由本地规则代改；short_video_script 的每个 documentVisuals 项都必须有非空 prompt 和 size，size "
    "只能原样使用 1024x1024、1536x1024 或 1024x1536，不能写 portrait、vertical、9:16、null "
    "或中文描述，没有要求图片时 documentVisuals 为空列表；hot_topics 必须填写 webSearchQuery 且 platform "
    "为“抖音”，方向原样交给站内方向搜索，绝不能改写成类目 ID；其余已正确识别的内容保持不变；"
    "必须重新输出完整 JSON 对象；experienceDraft 必须是 null 或严格对象，不能是字符串，也不能放入成品脚本。";

}  // namespace nuvra::copywriter_agent
