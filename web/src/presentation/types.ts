// The presentation document a deck is written as, the measured snapshot the core turns into a PPTX,
// and the layout issues that send a deck back for repair.

export const SLIDE_WIDTH = 1600;
export const SLIDE_HEIGHT = 900;
export const PIXELS_PER_INCH = 120;
export const POINTS_PER_PIXEL = 72 / PIXELS_PER_INCH;
export const GENERATED_IMAGE_SIZES = ['1024x1024', '1536x1024', '1024x1536'] as const;
export const MOST_REPAIRS = 5;

export type AssetSourceType = 'user_attachment' | 'reference_asset' | 'generated';

export interface PresentationAsset {
  assetKey: string;
  sourceType: AssetSourceType;
  prompt: string;
  alt: string;
  size: string | null;
}

export interface PresentationSlide {
  id: string;
  html: string;
}

export interface PresentationDocument {
  schemaVersion: '3.0';
  title: string;
  css: string;
  assets: PresentationAsset[];
  slides: PresentationSlide[];
}

export interface SlidePlan {
  number: number;
  role: string;
  title: string;
  message: string;
  points: string[];
  evidence: string[];
  visualIntent: string;
  speakerNote: string;
}

export interface ContentPlan {
  presentationType: string;
  audience: string;
  objective: string;
  coreMessage: string;
  storyline: string[];
  slides: SlidePlan[];
  review: { unsupportedClaims: string[]; repeatedIdeas: string[]; callToAction: string };
}

export type ElementKind = 'text' | 'shape' | 'image';
export type ShapeGeometry = 'rect' | 'roundRect' | 'round2SameRect' | 'ellipse';

export interface Size {
  width: number;
  height: number;
}

export interface PixelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Edges {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type LayoutReason = 'page_overflow' | 'text_overflow' | 'shape_text' | 'text_overlap' | 'text_image_overlap' | 'asset_binding';

export interface LayoutIssue {
  slideId: string;
  elementIndex: number;
  elementKind: ElementKind;
  reason: LayoutReason;
  rect: PixelRect;
  overflow: Edges;
  contentOverflow?: Size;
  clientSize?: Size;
  scrollSize?: Size;
  requiredClientSize?: Size;
  conflictingElementIndex?: number;
  missingAssetKey?: string;
}

export interface ElementRecord {
  kind: ElementKind;
  text?: string;
  assetKey?: string;
  x: number;
  y: number;
  width: number;
  height: number;
  fontFamily?: string;
  fontEastAsian?: string;
  fontSize?: number;
  lineSpacing?: number;
  characterSpacing?: number;
  textMargin?: [number, number, number, number];
  color?: string;
  fontWeight: 'bold' | 'regular';
  align: 'left' | 'center' | 'right';
  fillColor?: string;
  borderColor?: string;
  borderWidth: number;
  geometry: ShapeGeometry;
  cornerAdjustment?: number;
  cornerAdjustmentSecondary?: number;
  opacity: number;
  cropMode?: 'contain' | 'stretch' | 'cover';
  alt?: string;
}

export interface SlideSnapshot {
  backgroundColor: string;
  elements: ElementRecord[];
}

export interface DeckSnapshot {
  schemaVersion: '3.0';
  title: string;
  slides: SlideSnapshot[];
}

export interface MeasuredPresentation {
  document: PresentationDocument;
  snapshot: DeckSnapshot;
}
