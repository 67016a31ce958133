// The account's experience-upload settings as the core answers them.
export interface ExperienceSettings {
  enabled: boolean;
  agreementVersion: string | null;
  enabledAt: number | string | null;
}

export const DEFAULT_EXPERIENCE_SETTINGS: ExperienceSettings = {
  enabled: false,
  agreementVersion: null,
  enabledAt: null,
};
