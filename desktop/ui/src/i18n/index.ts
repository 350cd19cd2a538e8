// The translator: French and English message sets, French until the core's settings say otherwise.
import { createI18n } from 'vue-i18n';
import fr from './fr';
import en from './en';

export type Locale = 'fr' | 'en';

// Two forms "one | other": the first only for a count of exactly 1 (0 is plural in both languages).
export function pluralForm(count: number, forms: number): number {
  if (forms < 2) return 0;
  return count === 1 ? 0 : 1;
}

export const translator = createI18n({
  legacy: false,
  locale: 'fr',
  fallbackLocale: 'fr',
  messages: { fr, en },
  pluralRules: { fr: pluralForm, en: pluralForm },
  missingWarn: false,
  fallbackWarn: false,
});

type Values = Record<string, unknown>;

// A text of the current language with its placeholders filled; `count` picks the plural form.
export function translate(key: string, values: Values = {}, count?: number): string {
  const t = translator.global.t;
  return count === undefined ? t(key, values) : t(key, values, count);
}

export function hasMessage(key: string): boolean {
  return translator.global.te(key, currentLocale()) || translator.global.te(key, 'fr');
}

export function currentLocale(): Locale {
  return translator.global.locale.value === 'en' ? 'en' : 'fr';
}

// Anything but "en" is French, the language the page starts in.
export function applyLanguage(language: string | undefined): void {
  const locale: Locale = language === 'en' ? 'en' : 'fr';
  translator.global.locale.value = locale;
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}
