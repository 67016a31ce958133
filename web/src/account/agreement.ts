// The user agreement the sign-in screen asks the user to accept, and its version sent with a password
// sign-in. The legal expert reads the same sections as a controlled source.

export const AGREEMENT_VERSION = '2026-08-v2';
export const AGREEMENT_TITLE = 'Nuvra AI 用户协议与隐私政策';

export interface AgreementSection {
  title: string;
  paragraphs: string[];
}

export const AGREEMENT_SECTIONS: AgreementSection[] = [
  {
    title: '一、协议范围与接受',
    paragraphs: [
      '本协议适用于Nuvra AI 桌面软件、云端服务、AI 专家、模型调用、文件工具、画布、技能、知识库及软件更新等全部服务。',
      '勾选框不会预先选中。你主动勾选并提交登录，即表示已阅读、理解并同意本协议的全部内容。',
    ],
  },
  {
    title: '二、账户与安全',
    paragraphs: [
      '你应使用真实、准确的注册资料，并对账户下的全部操作负责。',
      '不得出售、出租或转让账户，不得绕过权限或计费机制，不得冒用他人身份或攻击服务。',
      '为保障安全，我们可以进行身份验证、限制请求频率，并在发现风险时暂停相关能力。',
    ],
  },
  {
    title: '三、服务与 AI 输出',
    paragraphs: [
      '服务能力可能随版本调整。AI 输出具有概率性，在发布、交易、签约或申报前，你应自行核实。',
      '法律与财税相关输出仅供参考，不能替代律师、会计师、税务师等持证专业人士的意见。',
    ],
  },
  {
    title: '四、费用、计费与退款',
    paragraphs: [
      '服务按点数、次数、会员或实际模型用量计费，执行前会预先校验余额。',
      '网络重试使用幂等机制，避免重复扣费。退款按购买页面说明及法律规定处理。',
    ],
  },
  {
    title: '五、用户内容与授权',
    paragraphs: [
      '你对自己上传和生成的内容保留权利。',
      '你授权我们仅为完成你的任务而存储、复制、转换、处理、传输和交付这些内容。',
    ],
  },
  {
    title: '六、联网数据上传分析',
    paragraphs: [
      '同意当前版本协议后，上传分析默认开启。服务端可以每个自然小时创建一次采集任务；在线客户端会先校验协议版本、账户、开关、任务签名和有效期后再响应。',
      '你可以随时关闭后续上传，服务端不得自行重新开启。采集内容不包括原始聊天正文、完整回复、密码、Cookie、API 密钥、绝对路径、订单明细、客户名单或店铺凭据。',
      '单个案例不会直接进入公共知识库。',
    ],
  },
  {
    title: '七、图片、视频与脱敏',
    paragraphs: [
      '仅处理你主动添加到任务中的受管附件，不会扫描桌面、下载目录或相册。',
      '上传前在本地进行不可逆脱敏：移除元数据、强像素化处理、移除全部音轨和容器元数据；无法处理时拒绝上传，不会上传未处理的原文件。云端生成的素材以引用方式记录，不重复上传。',
    ],
  },
  {
    title: '八、个人信息处理与安全',
    paragraphs: [
      '我们依法处理个人信息，说明处理目的并采取安全措施，不出售、不违法披露个人信息；受托处理方须受合同约束。',
      '身份证件、金融账户、医疗信息、未成年人敏感信息以及无法可靠脱敏的内容不会进入经验系统。',
    ],
  },
  {
    title: '九、保存期限与用户权利',
    paragraphs: [
      '经验卡片及其素材保存 90 天，未发布的聚合候选保存 180 天。',
      '你可以申请删除可关联到你的数据，也可以申请注销账户。',
    ],
  },
  {
    title: '十、使用规范',
    paragraphs: [
      '不得利用服务制作或传播违法内容，不得实施欺诈、侵权、攻击、未经授权的监控，或规避平台、支付及安全机制。',
    ],
  },
  {
    title: '十一、知识产权',
    paragraphs: [
      '软件、界面、代码、编排、技能及官方内容的权利归我们所有。除法律允许外，不得反向工程。',
      'AI 输出能否受到保护，以适用法律为准。',
    ],
  },
  {
    title: '十二、服务变更、中断与终止',
    paragraphs: ['服务可能因维护、升级或不可抗力而中断或变更。你严重违反本协议时，我们可以限制或终止服务。'],
  },
  {
    title: '十三、责任限制',
    paragraphs: [
      '在法律允许的范围内，对未经核实使用 AI 输出、第三方平台变更、用户内容侵权或账户泄露造成的损失，我们不承担责任。',
    ],
  },
  {
    title: '十四、未成年人',
    paragraphs: [
      '本服务面向具有完全民事行为能力的经营用户。未成年人须在监护人同意下使用，且其敏感信息不会进入经验系统。',
    ],
  },
  {
    title: '十五、协议更新',
    paragraphs: ['协议发生重大变更时，你需要重新阅读并确认。确认之前，不会按新范围上传任何数据。'],
  },
  {
    title: '十六、法律适用与争议解决',
    paragraphs: ['本协议适用中华人民共和国大陆地区法律。发生争议时，双方应先协商；协商不成的，提交有管辖权的人民法院处理。'],
  },
  {
    title: '十七、联系我们',
    paragraphs: ['你可以通过官方渠道提出权利请求或投诉，我们将在核实身份后处理。'],
  },
];

// The agreement as one text: each section's title line and its paragraphs one per line, sections
// separated by one blank line.
export function agreementSourceText(): string {
  return AGREEMENT_SECTIONS.map((section) => [section.title, ...section.paragraphs].join('\n')).join('\n\n');
}
