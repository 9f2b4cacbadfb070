import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { AiProvider, AiProviderInput } from '../../api';
import { describeError } from '../../i18n/describeError';
import { en } from '../../i18n/en';
import { fa } from '../../i18n/fa';
import { DialogHost, toast } from '../../kit';
import { useAppStore } from '../../stores/appStore';
import { providerPresets, saveInput, providerDefaults, canSave, applyPreset } from './aiModel';

let providers: AiProvider[] = [];
let calls: { name: string; args: Record<string, unknown> }[] = [];
let testReply: () => unknown = () => 'ok';
// No credential store: a key cannot be kept, the row still is.
let noStore = false;
// A locked keyring: what the commands answer then, word for word.
let locked = false;
const LOCKED_STORE = "KEYRING: Couldn't access platform secure storage: Cannot create an item in a locked collection";
const LOCKED_DELETE = "KEYRING: Couldn't access platform secure storage: the keyring that holds the entry is locked";

function answer(name: string, args: Record<string, unknown>): unknown {
  calls.push({ name, args });
  switch (name) {
    case 'ai_providers_list':
      return providers;
    case 'ai_provider_save': {
      const input = args.input as AiProviderInput;
      const id = input.id || `id${providers.length + 1}`;
      const { apiKey, ...rest } = input;
      providers = [...providers.filter((p) => p.id !== id), { ...rest, id, temperature: rest.temperature, hasKey: !!apiKey && !noStore, options: rest.options ?? null } as AiProvider];
      if (noStore && apiKey) throw new Error(`SAVED_WITHOUT_SECRET::${id}::KEYRING_UNAVAILABLE::Cannot autolaunch D-Bus`);
      if (locked && apiKey) throw new Error(`SAVED_WITHOUT_SECRET::${id}::${LOCKED_STORE}`);
      return id;
    }
    case 'ai_provider_delete':
      if (locked) throw new Error(LOCKED_DELETE);
      return null;
    case 'ai_provider_test':
      return testReply();
    case 'ai_models':
      return ['gpt-a', 'gpt-b', 'gpt-c'];
    case 'ai_cli_status':
      return { found: true, version: '2.1.0', path: '/usr/bin/claude', install: 'npm install -g x', ignoredOverride: null, invalid: null };
    default:
      return null;
  }
}

vi.mock('../../bridge', () => ({
  onResync: () => () => {},
  invoke: async (name: string, args: Record<string, unknown>) => answer(name, args),
  listen: async () => () => {},
}));

const { AiTab } = await import('./AiTab');

const flush = () => act(async () => {});
const named = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);
const input = (sel: string) => document.querySelector(sel) as HTMLInputElement;

async function mount() {
  render(
    <>
      <AiTab />
      <DialogHost />
    </>,
  );
  await flush();
}

beforeEach(() => {
  providers = [];
  calls = [];
  noStore = false;
  locked = false;
  useAppStore.setState({ lang: 'en' });
});
afterEach(() => {
  cleanup();
  useAppStore.setState({ lang: 'fa' });
});

describe('the provider form', () => {
  test('an empty name saves as the model, a zero length as the default, an empty key keeps the stored one', () => {
    const form = { ...providerDefaults(), baseUrl: 'http://127.0.0.1:9/v1', model: 'gpt-x', maxTokens: 0, apiKey: '' };
    expect(saveInput(form)).toMatchObject({ id: null, name: 'gpt-x', maxTokens: 4096, apiKey: null });
    expect(saveInput(form)).not.toHaveProperty('hasKey');
  });

  test.each([
    [{ kind: 'openai', baseUrl: 'http://h/v1', model: '' }, false],
    [{ kind: 'openai', baseUrl: '', model: 'm' }, false],
    [{ kind: 'anthropic', baseUrl: 'https://h', model: 'm' }, true],
    [{ kind: 'claude-cli', name: '', model: '' }, false],
    [{ kind: 'gemini-cli', name: 'G', baseUrl: '', model: '' }, true],
  ])('form %j may be saved: %j', (patch, ok) => {
    expect(canSave({ ...providerDefaults(), ...patch })).toBe(ok);
  });

  test('ten presets; the local ones on this machine; an account preset keeps the permission already chosen', () => {
    expect(providerPresets).toHaveLength(10);
    expect(providerPresets.filter((p) => p.mark === 'local').every((p) => p.baseUrl.startsWith('http://127.0.0.1:'))).toBe(true);
    expect(providerPresets.filter((p) => p.mark !== 'local').every((p) => p.baseUrl === '' || p.baseUrl.startsWith('https://'))).toBe(true);
    const form = { ...providerDefaults(), options: { permission: 'edit', configDir: '~/.claude-work' } };
    expect(applyPreset(form, providerPresets[0]).options).toEqual({ permission: 'edit', configDir: '~/.claude-work' });
    expect(applyPreset(form, providerPresets[2]).options).toEqual(form.options);
  });
});

describe('the AI tab', () => {
  test('no provider: ten presets; a preset fills the dialog and saves a card; Test shows the reply cut to 60', async () => {
    await mount();
    expect(document.querySelectorAll('.preset-card')).toHaveLength(10);
    await act(async () => fireEvent.click(screen.getByText('OpenAI')));
    expect(input('.provider-base').value).toBe('https://api.openai.com/v1');
    expect(input('.provider-model').value).toBe('gpt-4.1');
    fireEvent.change(input('.provider-base'), { target: { value: 'http://127.0.0.1:4010/v1' } });
    fireEvent.change(input('.provider-key'), { target: { value: 'sk-test' } });
    expect(screen.getByText(en['set.ai.apiKeyLocal'])).toBeTruthy();
    await act(async () => fireEvent.click(document.querySelector('.provider-save')!));
    await flush();
    expect(named('ai_provider_save')[0].input).toMatchObject({ name: 'OpenAI', kind: 'openai', isDefault: true, apiKey: 'sk-test', options: null });
    expect(screen.getByText('API key ✓')).toBeTruthy();

    testReply = () => 'x'.repeat(200);
    await act(async () => fireEvent.click(screen.getByText(en['set.ai.test'])));
    expect(document.querySelector('.provider-test-result')?.textContent).toBe(`Connection OK: ${'x'.repeat(60)}`);

    // With a provider there, a new one does not start as the default.
    await act(async () => fireEvent.click(screen.getByText(en['set.ai.add'], { selector: 'button' })));
    expect(document.querySelector('.modal [role="switch"]')?.getAttribute('aria-checked')).toBe('false');
  });

  test('a key that cannot be stored: the dialog stays on the one record its save made, retries edit it, and says why', async () => {
    noStore = true;
    const said = vi.spyOn(toast, 'errText');
    await mount();
    await act(async () => fireEvent.click(screen.getByText('OpenAI')));
    fireEvent.change(input('.provider-key'), { target: { value: 'sk-test' } });
    for (let i = 0; i < 2; i++) {
      await act(async () => fireEvent.click(document.querySelector('.provider-save')!));
      await flush();
    }
    expect(named('ai_provider_save').map((a) => (a.input as AiProviderInput).id ?? null)).toEqual([null, 'id1']);
    expect(providers.map((p) => p.id)).toEqual(['id1']);
    expect(document.querySelector('.modal .provider-save')).toBeTruthy();
    expect(document.querySelectorAll('.provider-card')).toHaveLength(1);
    expect(said).toHaveBeenCalledTimes(2);
    expect(said.mock.calls[0][0].startsWith(`${en['set.ai.savedWithoutKey']} — `)).toBe(true);
    expect(said.mock.calls[0][0]).toContain('Cannot autolaunch D-Bus');
    said.mockRestore();
  });

  test('Fetch models creates the provider first and offers the names, even if the dialog is then cancelled', async () => {
    await mount();
    await act(async () => fireEvent.click(screen.getByText(en['set.ai.add'], { selector: 'button' })));
    expect(document.querySelector('.modal [role="switch"]')?.getAttribute('aria-checked')).toBe('true');
    fireEvent.change(input('.provider-base'), { target: { value: 'http://127.0.0.1:4010/v1' } });
    await act(async () => fireEvent.click(document.querySelector('.provider-fetch')!));
    expect(named('ai_models')).toEqual([{ id: 'id1' }]);
    expect(document.querySelector('.provider-count')?.textContent).toBe('3 models');
    expect([...document.querySelectorAll('datalist option')].map((o) => o.getAttribute('value'))).toEqual(['gpt-a', 'gpt-b', 'gpt-c']);
    await act(async () => fireEvent.click(screen.getByText(en['common.cancel'])));
    await flush();
    expect(document.querySelectorAll('.provider-card')).toHaveLength(1);
  });

  test('the CLI panel: found with its version; "Full" asks first and a refusal keeps "Read only"', async () => {
    await mount();
    await act(async () => fireEvent.click(screen.getByText('Claude Pro/Max (Claude Code)')));
    await flush();
    expect(named('ai_cli_status')).toEqual([{ kind: 'claude-cli', path: null }]);
    expect(screen.getByText('Installed (version 2.1.0)')).toBeTruthy();
    const pressed = () => document.querySelector('.cli-panel .segmented [aria-pressed="true"]')?.textContent;
    expect(pressed()).toBe(en['cli.perm.read']);
    await act(async () => fireEvent.click(screen.getByText(en['cli.perm.full'])));
    expect(screen.getByText(en['cli.fullConfirm'])).toBeTruthy();
    const cancels = screen.getAllByText(en['common.cancel']);
    await act(async () => fireEvent.click(cancels[cancels.length - 1]));
    expect(pressed()).toBe(en['cli.perm.read']);

    fireEvent.change(input('.cli-config-dir'), { target: { value: '~/.claude-work' } });
    await act(async () => fireEvent.click(screen.getByText(en['cli.login'])));
    expect(named('ai_cli_login')).toEqual([{ kind: 'claude-cli', path: null, configDir: '~/.claude-work' }]);
  });

  test('on the Persian page with the keyring locked: cards, the edit dialog, a key save and a delete speak Persian', async () => {
    useAppStore.setState({ lang: 'fa' });
    locked = true;
    const card = { kind: 'openai', baseUrl: 'https://api.example.com/v1', model: 'm', temperature: 0.2, maxTokens: 4096, isDefault: false, options: null };
    providers = [
      { ...card, id: 'p1', name: 'with', hasKey: true },
      { ...card, id: 'p2', name: 'without', hasKey: false },
    ];
    const said = vi.spyOn(toast, 'errText');
    const failed = vi.spyOn(toast, 'err');
    await mount();
    const cards = [...document.querySelectorAll('.provider-card')];
    expect(cards.map((c) => c.querySelector('.badge')?.textContent)).toEqual([fa['set.ai.hasKey'], fa['set.ai.noKey']]);
    expect(document.body.textContent).not.toMatch(/no key|API key/);

    await act(async () => fireEvent.click(cards[0].querySelector('.provider-edit')!));
    expect(document.querySelector('.modal .modal-title')?.textContent).toBe(fa['set.ai.edit']);
    fireEvent.change(input('.provider-key'), { target: { value: 'sk-new' } });
    await act(async () => fireEvent.click(document.querySelector('.provider-save')!));
    await flush();
    expect(said.mock.calls.map((c) => c[0])).toEqual([`${fa['set.ai.savedWithoutKey']} — ${fa['err.keyringLockedChange']}`]);
    await act(async () => fireEvent.click(screen.getByText(fa['common.cancel'])));

    await act(async () => fireEvent.click(document.querySelectorAll('.provider-card .provider-delete')[0]));
    await act(async () => fireEvent.click([...document.querySelectorAll('.modal-foot .btn')].at(-1)!));
    await flush();
    expect(named('ai_provider_delete')).toHaveLength(1);
    expect(failed.mock.calls.map((c) => describeError(c[0]))).toEqual([fa['err.keyringLockedChange']]);
    said.mockRestore();
    failed.mockRestore();
  });
});
