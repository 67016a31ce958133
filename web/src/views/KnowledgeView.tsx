// "knowledge": the formal libraries the experts search through the cloud service. Fixed content.

interface Library {
  title: string;
  scope: string;
  badge: string;
  state: 'online' | 'review';
  documents: string;
  slices: string;
  accepted: string;
}

export const KNOWLEDGE_LIBRARIES: Library[] = [
  { title: '法律知识库', scope: '法律法规、合同、平台合规、知识产权与经营风险', badge: '已启用', state: 'online', documents: '90', slices: '1,187', accepted: '2026-08-01' },
  { title: '平台规则知识库', scope: '抖音、京东、快手、淘宝、微信与小红书正式平台规则', badge: '已启用', state: 'online', documents: '43', slices: '453', accepted: '2026-08-01' },
  { title: '电商运营知识库', scope: '平台经营方法、内容运营、营销与店铺增长资料', badge: '已发布', state: 'online', documents: '30', slices: '106', accepted: '2026-08-03' },
  { title: '短视频脚本库', scope: '130 条脚本样本经审核采纳 72 条，蒸馏为 12 张方法卡并发布为 2 份正式文档', badge: '已发布', state: 'online', documents: '2', slices: '13', accepted: '2026-08-03' },
  { title: '直播话术库', scope: '平播、微憋单、硬憋单、单品循环与直播转化话术', badge: '待入库', state: 'review', documents: '0', slices: '0', accepted: '--' },
  { title: '财务知识库', scope: '会计准则、税务法规、发票管理、社保与平台涉税规则', badge: '已发布', state: 'online', documents: '57', slices: '522', accepted: '2026-07-27' },
];

export function KnowledgeView() {
  return (
    <section className="workspace-view knowledge-workspace" data-testid="view-knowledge">
      <h2>知识库</h2>
      <p className="muted">查看当前可用的正式知识资料</p>
      {KNOWLEDGE_LIBRARIES.map((library) => (
        <article className="knowledge-band formal-library-band" key={library.title}>
          <span className="library-icon" aria-hidden="true">
            ▤
          </span>
          <div className="library-text">
            <strong>{library.title}</strong>
            <span className="muted">{library.scope}</span>
          </div>
          <span className={'knowledge-badge ' + library.state}>{library.badge}</span>
          <div className="library-figures">
            {(
              [
                [library.documents, '正式文档'],
                [library.slices, '知识切片'],
                [library.accepted, '最近验收'],
              ] as const
            ).map(([figure, caption], index) => (
              <div className="library-figure" key={caption}>
                {index > 0 && <span className="figure-divider" aria-hidden="true" />}
                <strong>{figure}</strong>
                <span>{caption}</span>
              </div>
            ))}
          </div>
        </article>
      ))}
    </section>
  );
}
