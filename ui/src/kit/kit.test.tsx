import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { Checkbox, Field, Switch } from './controls';
import { DialogHost, confirmDialog, promptDialog, useDialogStore } from './dialogs';
import { Card, StatCard } from './layout';
import { ProgressBar, RingGauge, StackChips, ringColor } from './status';
import { useAppStore } from '../stores/appStore';

afterEach(() => {
  cleanup();
  useDialogStore.setState({ kind: null, resolve: null });
});

const footButtons = () => [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')];

describe('dialogs', () => {
  test('confirm resolves true on confirm and false on cancel', async () => {
    render(<DialogHost />);
    let p!: Promise<boolean>;
    act(() => void (p = confirmDialog('go?', { danger: true })));
    const [, yes] = footButtons();
    expect(yes.className).toContain('danger');
    fireEvent.click(yes);
    await expect(p).resolves.toBe(true);
    act(() => void (p = confirmDialog('again?')));
    fireEvent.click(footButtons()[0]);
    await expect(p).resolves.toBe(false);
    expect(useDialogStore.getState().kind).toBeNull();
  });

  test('prompt answered empty resolves "", Escape resolves null', async () => {
    render(<DialogHost />);
    let p!: Promise<string | null>;
    act(() => void (p = promptDialog('name?', { value: 'abc' })));
    const input = screen.getByRole('textbox') as HTMLInputElement;
    expect(input.value).toBe('abc');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await expect(p).resolves.toBe('');
    act(() => void (p = promptDialog('name?')));
    fireEvent.keyDown(window, { key: 'Escape' });
    await expect(p).resolves.toBeNull();
  });

  test('a new request replaces an open one and settles it as refused', async () => {
    const first = confirmDialog('one');
    const second = promptDialog('two');
    await expect(first).resolves.toBe(false);
    expect(useDialogStore.getState().kind).toBe('prompt');
    act(() => useDialogStore.getState().resolve?.('x'));
    await expect(second).resolves.toBe('x');
  });
});

describe('switch and checkbox', () => {
  test.each([
    ['click', false, [true]],
    ['Space', false, [true]],
    ['Enter', false, [true]],
    ['click', true, []],
    ['Space', true, []],
    ['Enter', true, []],
  ] as const)('switch %s while disabled=%s', (how, disabled, calls) => {
    const onChange = vi.fn();
    render(<Switch on={false} onChange={onChange} disabled={disabled} />);
    const el = screen.getByRole('switch');
    if (how === 'click') fireEvent.click(el);
    else fireEvent.keyDown(el, { key: how === 'Space' ? ' ' : 'Enter' });
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(calls);
  });

  test('ticking a checkbox does not reach the card behind it', () => {
    const onCard = vi.fn();
    const onChange = vi.fn();
    render(
      <div onClick={onCard}>
        <Checkbox on onChange={onChange} />
      </div>,
    );
    fireEvent.click(screen.getByRole('checkbox'));
    expect(onChange).toHaveBeenCalledWith(false);
    expect(onCard).not.toHaveBeenCalled();
  });
});

describe('gauges', () => {
  test.each([
    [65, 'var(--ok)'],
    [66, 'var(--warn)'],
    [85, 'var(--warn)'],
    [86, 'var(--err)'],
  ])('ring at %i is %s', (p, colour) => {
    expect(ringColor(p)).toBe(colour);
  });

  test('values are clamped to 0-100 and a missing value counts 0', () => {
    const { container } = render(
      <>
        <RingGauge percent={140} />
        <RingGauge />
        <ProgressBar value={-5} />
        <ProgressBar value={NaN} />
      </>,
    );
    const rings = container.querySelectorAll<HTMLElement>('.ring');
    expect(rings[0].style.getPropertyValue('--p')).toBe('100');
    // in the page's language, Persian by default
    expect(rings[0].textContent).toBe('۱۰۰٪');
    expect(rings[1].textContent).toBe('۰٪');
    const bars = container.querySelectorAll<HTMLElement>('.progress > div');
    expect(bars[0].style.width).toBe('0%');
    expect(bars[1].style.width).toBe('0%');
  });
});

describe('clickable cards and chips', () => {
  test('a clickable card is a button; with controls of its own it is a focusable block opened by Enter on itself', () => {
    const open = vi.fn();
    const { container, unmount } = render(<StatCard label="Projects" value="3" color="#7c6cff" onClick={open} />);
    const button = container.querySelector('button.card.stat')!;
    expect(button).not.toBeNull();
    fireEvent.click(button);
    expect(open).toHaveBeenCalledTimes(1);
    expect(render(<StatCard label="Deploys" value="0" color="#f59e0b" />).container.querySelector('button')).toBeNull();
    unmount();

    const openCard = vi.fn();
    const inner = vi.fn();
    const view = render(
      <Card title="t" onClick={openCard} actions={<button onClick={inner}>x</button>}>
        body
      </Card>,
    );
    const card = view.container.querySelector<HTMLElement>('div.card')!;
    expect(card.tabIndex).toBe(0);
    fireEvent.keyDown(card, { key: 'Enter' });
    expect(openCard).toHaveBeenCalledTimes(1);
    // Enter on a control inside belongs to that control
    fireEvent.keyDown(view.getByText('x'), { key: 'Enter' });
    expect(openCard).toHaveBeenCalledTimes(1);
    expect(view.container.querySelector('h2.card-heading')?.textContent).toBe('t');
  });

  test('"+N" of the stack chips is isolated left to right, with Persian digits in Persian', () => {
    useAppStore.setState({ lang: 'fa' });
    const { container } = render(<StackChips stacks={['a', 'b', 'c', 'd', 'e']} max={3} />);
    const more = container.querySelectorAll('.badge')[3].querySelector('bdi')!;
    expect(more.getAttribute('dir')).toBe('ltr');
    expect(more.textContent).toBe('+۲');
    useAppStore.setState({ lang: 'en' });
  });
});

describe('field labels', () => {
  test('a field names its lone control; a control named already keeps its own name', () => {
    const view = render(
      <>
        <Field label="Host">
          <input className="input" />
        </Field>
        <Field label="Sudo">
          <Switch on={false} onChange={() => {}} />
        </Field>
        <Field label="Port">
          <input className="input" aria-label="own" />
        </Field>
      </>,
    );
    expect(view.getByRole('textbox', { name: 'Host' })).toBeTruthy();
    expect(view.getByRole('switch', { name: 'Sudo' })).toBeTruthy();
    expect(view.getByRole('textbox', { name: 'own' })).toBeTruthy();
  });
});
