import { describe, expect, it } from 'vitest';
import {
  IMAGE_PLAN_MISSING_TEXT,
  IMAGE_PROMPT_COUNT_TEXT,
  IMAGE_ROLES_TEXT,
  PACKAGE_INCOMPLETE_TEXT,
  PACKAGE_MISSING_TEXT,
  PACKAGE_UNPARSED_TEXT,
  douyinSelectionSkillPrompt,
  isXiaohongshuPackageRoute,
  liveScriptSkillPrompt,
  officeReadingSkillPrompt,
  officeSkillPrompt,
  parseXiaohongshuPackage,
  pdfSkillPrompt,
  shortVideoSkillPrompt,
  skill,
  storeOperationsModuleName,
  storeOperationsSkillPrompt,
  xiaohongshuImagePrompts,
  xiaohongshuNoteText,
  xiaohongshuSkillPrompt,
} from './index';
import { SKILL_IDS, type SkillId } from '../../types/skills';

describe('skill prompts', () => {
  it.each<[string, string, SkillId]>([
    ['short video', shortVideoSkillPrompt, SKILL_IDS.shortVideo],
    ['live script', liveScriptSkillPrompt, SKILL_IDS.liveScript],
    ['xiaohongshu', xiaohongshuSkillPrompt, SKILL_IDS.xiaohongshu],
    ['store operations', storeOperationsSkillPrompt, SKILL_IDS.storeOperations],
    ['douyin selection', douyinSelectionSkillPrompt, SKILL_IDS.douyinSelection],
    ['office', officeSkillPrompt, SKILL_IDS.office],
    ['pdf', pdfSkillPrompt, SKILL_IDS.pdf],
  ])('the %s prompt opens with the catalogue name and version', (_name, prompt, id) => {
    const { name, version } = skill(id);
    expect(prompt.startsWith(`你正在执行“${name}”技能 v${version}。`)).toBe(true);
  });

  it('the Office reading line names the same skill version', () => {
    expect(officeReadingSkillPrompt.startsWith(`你正在执行“Nuvra Office 文档处理”技能 v${skill(SKILL_IDS.office).version} 的读取分析流程。`)).toBe(true);
  });
});

describe('store-operations modules', () => {
  it.each([
    ['business_diagnosis', '经营诊断'],
    ['product_selection', '抖音选品'],
    ['unknown_module', undefined],
  ])('%s', (id, name) => {
    expect(storeOperationsModuleName(id)).toBe(name);
  });
});

const prompts = (count: number) => Array.from({ length: count }, (_, index) => `第${index + 1}张图`);
const reply = (fields: Record<string, unknown>) =>
  `好的，内容包如下：\n${JSON.stringify({ title: '春日通勤穿搭', body: '正文', topics: ['穿搭'], imagePrompts: prompts(3), ...fields })}\n请查收。`;

describe('parseXiaohongshuPackage', () => {
  it('reads the object between the first { and the last }, trimming title, body and topics', () => {
    const text = reply({ title: ' 春日通勤穿搭 ', body: ' 第一段\n第二段 ', topics: [' 穿搭 ', '', '  ', 3, '通勤'], imagePrompts: [' 封面 ', '内容一', '内容二'] });
    expect(parseXiaohongshuPackage(text)).toEqual({
      title: '春日通勤穿搭',
      body: '第一段\n第二段',
      topics: ['穿搭', '通勤'],
      imagePrompts: ['封面', '内容一', '内容二'],
    });
  });

  it('falls back to selected_title and body_copy when title and body are not texts', () => {
    const text = reply({ title: undefined, body: null, selected_title: '备选标题', body_copy: '备选正文' });
    expect(parseXiaohongshuPackage(text)).toMatchObject({ title: '备选标题', body: '备选正文' });
  });

  it.each([
    ['twenty Chinese characters', '一二三四五六七八九十一二三四五六七八九十', null],
    ['twenty characters outside the basic plane', '😀'.repeat(20), null],
    ['twenty-one characters', '一二三四五六七八九十一二三四五六七八九十一', PACKAGE_INCOMPLETE_TEXT],
    ['a blank title', '   ', PACKAGE_INCOMPLETE_TEXT],
  ])('a title of %s', (_case, title, error) => {
    const parse = () => parseXiaohongshuPackage(reply({ title }));
    if (error) expect(parse).toThrow(error);
    else expect(parse().title).toBe(title);
  });

  it.each([
    ['no object at all', '没有结构化内容', PACKAGE_MISSING_TEXT],
    ['a closing brace before the opening one', '} 中间 {', PACKAGE_MISSING_TEXT],
    ['an object that does not parse', '{"title": "标题",}', PACKAGE_UNPARSED_TEXT],
    ['an empty body', reply({ body: ' ' }), PACKAGE_INCOMPLETE_TEXT],
    ['only blank topics', reply({ topics: ['', ' '] }), PACKAGE_INCOMPLETE_TEXT],
    ['topics that are not a list', reply({ topics: '穿搭' }), PACKAGE_INCOMPLETE_TEXT],
    ['a bad title checked before a bad image plan', reply({ title: '', imagePrompts: prompts(2) }), PACKAGE_INCOMPLETE_TEXT],
    ['a good note with a bad image plan', reply({ imagePrompts: prompts(2) }), IMAGE_PROMPT_COUNT_TEXT],
  ])('fails on %s', (_case, text, error) => {
    expect(() => parseXiaohongshuPackage(text)).toThrow(error);
  });
});

describe('xiaohongshuImagePrompts', () => {
  const roles = (...names: unknown[]) => names;
  it.each([
    ['three prompts without roles', { imagePrompts: prompts(3) }, null],
    ['seven prompts', { imagePrompts: prompts(7) }, null],
    ['roles cover, content, content', { imagePrompts: prompts(3), imageRoles: roles('cover', 'content', 'content') }, null],
    ['roles that are not a list', { imagePrompts: prompts(3), imageRoles: 'cover' }, null],
    ['two prompts', { imagePrompts: prompts(2) }, IMAGE_PROMPT_COUNT_TEXT],
    ['eight prompts', { imagePrompts: prompts(8) }, IMAGE_PROMPT_COUNT_TEXT],
    ['a blank prompt', { imagePrompts: ['一', ' ', '三'] }, IMAGE_PROMPT_COUNT_TEXT],
    ['a prompt that is not text', { imagePrompts: ['一', 2, '三'] }, IMAGE_PROMPT_COUNT_TEXT],
    ['prompts that are not a list', { imagePrompts: '一、二、三' }, IMAGE_PROMPT_COUNT_TEXT],
    ['roles content, cover, content', { imagePrompts: prompts(3), imageRoles: roles('content', 'cover', 'content') }, IMAGE_ROLES_TEXT],
    ['roles shorter than the prompts', { imagePrompts: prompts(3), imageRoles: roles('cover', 'content') }, IMAGE_ROLES_TEXT],
    ['an empty role list', { imagePrompts: prompts(3), imageRoles: [] }, IMAGE_ROLES_TEXT],
    ['no imagePrompts', { imageRoles: roles('cover') }, IMAGE_PLAN_MISSING_TEXT],
    ['imagePrompts null', { imagePrompts: null }, IMAGE_PLAN_MISSING_TEXT],
    ['a list in place of the package', [prompts(3)], IMAGE_PLAN_MISSING_TEXT],
    ['no package', null, IMAGE_PLAN_MISSING_TEXT],
  ])('%s', (_case, pkg, error) => {
    if (error) expect(() => xiaohongshuImagePrompts(pkg)).toThrow(error);
    else expect(xiaohongshuImagePrompts(pkg)).toEqual((pkg as { imagePrompts: string[] }).imagePrompts);
  });
});

describe('Xiaohongshu route and note text', () => {
  it.each([
    ['xiaohongshu_graphic_note', '小红书', true],
    ['xiaohongshu_graphic_note', '抖音', false],
    ['xiaohongshu_graphic_note', null, false],
    ['short_video_script', '小红书', false],
  ])('%s on %s', (route, platform, expected) => {
    expect(isXiaohongshuPackageRoute(route, platform)).toBe(expected);
  });

  it.each([
    [{ title: '标题', body: '正文', topics: ['穿搭', '通勤'] }, '标题\n\n正文\n\n#穿搭 #通勤'],
    [{ title: '标题', body: '', topics: ['穿搭'] }, '标题\n\n#穿搭'],
    [{ title: '标题', body: '正文', topics: [] }, '标题\n\n正文'],
  ])('%j', (note, text) => {
    expect(xiaohongshuNoteText(note)).toBe(text);
  });
});
