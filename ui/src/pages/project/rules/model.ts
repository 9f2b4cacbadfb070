// Readings of the execution mode and of a safety review: pure, without React.
import type { AiRule, SafetyReview, Settings } from '../../../api';
import type { ButtonVariant } from '../../../kit';
import { emptyRule } from '../../extensions/model';

export type ExecMode = 'manual' | 'ai';

export const execModeKey = (projectId: string): string => `exec.mode.${projectId}`;

// Only the exact text "ai" turns the review on; anything else, or nothing, is manual.
export function execModeOf(settings: Settings | null | undefined, projectId: string): ExecMode {
  return settings?.[execModeKey(projectId)] === 'ai' ? 'ai' : 'manual';
}

export interface ReviewLook {
  tone: 'ok' | 'warn' | 'err';
  verdictKey: 'exec.verdict.safe' | 'exec.verdict.caution' | 'exec.verdict.danger';
  run: 'exec.run' | 'exec.runAnyway';
  variant: ButtonVariant;
}

// How the review dialog draws a verdict, or a failed review (`review` null, `failed` true).
export function reviewLook(review: Pick<SafetyReview, 'verdict'> | null, failed: boolean): ReviewLook {
  const verdict = review?.verdict;
  const tone = verdict === 'safe' ? 'ok' : verdict === 'danger' ? 'err' : 'warn';
  const verdictKey = verdict === 'safe' ? 'exec.verdict.safe' : verdict === 'danger' ? 'exec.verdict.danger' : 'exec.verdict.caution';
  return {
    tone: failed ? 'err' : tone,
    verdictKey,
    run: !failed && verdict === 'safe' ? 'exec.run' : 'exec.runAnyway',
    variant: failed || verdict === 'danger' ? 'danger' : 'primary',
  };
}

// A review's free-text fields as the dialog shows them: the model may answer other shapes.
export function reviewTexts(review: SafetyReview): { summary: string; risks: string[]; suggestion: string } {
  const text = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v));
  return {
    summary: text(review.summary),
    risks: Array.isArray(review.risks) ? review.risks.map(text).filter((r) => r !== '') : [],
    suggestion: text(review.suggestion),
  };
}

export const REVIEW_ERROR_CHARS = 600;

export const newProjectRule = (projectId: string): AiRule => ({ ...emptyRule(), scope: 'projects', projectIds: [projectId] });

// A policy file's size as the rules tab shows it: kilobytes with one decimal.
export const kbText = (bytes: number): string => `${(bytes / 1024).toFixed(1)} KB`;
