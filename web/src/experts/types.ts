export type TemplateId = 'visual' | 'legal' | 'manager' | 'finance' | 'copywriter' | 'document';
export type ExpertStatus = 'online' | 'busy' | 'offline';
export type ExpertLifecycle = 'active' | 'archived' | 'deleted';

export interface ExpertTemplate {
  id: TemplateId;
  label: string;
  defaultName: string;
  role: string;
  avatar: string;
  fallback: string;
  shortDescription: string;
  description: string;
}

// An expert as the page shows it.
export interface PageExpert {
  id: string;
  templateId: TemplateId;
  name: string;
  role: string;
  description: string;
  avatar: string;
  avatarFallback: string;
  status: ExpertStatus;
  lifecycle: ExpertLifecycle;
}

// An expert as the core stores it (and as demo mode keeps it in local storage).
export interface StoredExpert {
  id: string;
  name: string;
  role: string;
  description: string;
  avatarLabel: string;
  status: string;
  lifecycle?: string;
}
