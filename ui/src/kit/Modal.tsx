import { useEffect, useId, useLayoutEffect, useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { AnimatePresence, motion } from 'motion/react';
import { X } from 'lucide-react';
import { useTranslate } from '../i18n';
import { Button } from './controls';
import { EASE } from './layout';

// Open dialogs, oldest first: Escape and the Tab trap belong to the top one only.
const openStack: symbol[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]') && el.getAttribute('aria-hidden') !== 'true');
}

// Keeps Tab and Shift+Tab inside `root`, wrapping at both ends.
export function trapTab(e: KeyboardEvent, root: HTMLElement): void {
  if (e.key !== 'Tab') return;
  const items = focusableIn(root);
  if (items.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof Node && root.contains(active);
  if (e.shiftKey && (active === first || !inside || active === root)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

// The element that last took focus. A button that opens a dialog may lose focus on the way (it turns
// busy and disabled while the dialog's content loads); focus then goes back to it all the same.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    if (e.target instanceof HTMLElement) lastFocused = e.target;
  });
}

// While `open`: the window in `ref` takes focus (unless something inside already asked for it),
// keeps Tab inside, and closes on Escape when it is the topmost one; once closed, focus goes back to
// what opened it. Dialogs and drawers share one stack.
export function useDialogFocus(open: boolean, ref: RefObject<HTMLElement | null>, onClose: () => void): void {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const openerRef = useRef<HTMLElement | null>(null);
  // Escape and Tab are the dialog's from the moment it is put in the page, before it is painted: the
  // effects that follow a paint may come late on a busy machine, and a key pressed meanwhile would be
  // lost. The opener is noted then too, before anything inside the dialog takes focus.
  useLayoutEffect(() => {
    if (!open) return;
    const me = Symbol('dialog');
    openStack.push(me);
    const active = document.activeElement;
    openerRef.current = active instanceof HTMLElement && active !== document.body ? active : lastFocused;
    const onKey = (e: KeyboardEvent) => {
      if (openStack[openStack.length - 1] !== me) return;
      const box = ref.current;
      if (e.key === 'Escape') {
        e.stopPropagation();
        closeRef.current();
      } else if (box) {
        trapTab(e, box);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      const at = openStack.indexOf(me);
      if (at >= 0) openStack.splice(at, 1);
    };
  }, [open, ref]);
  // Focus moves after the commit: during it React puts back the focus it found before, undoing a
  // move made there.
  useEffect(() => {
    if (!open) return;
    const opener = openerRef.current;
    const focusTimer = setTimeout(() => {
      const box = ref.current;
      if (box && !box.contains(document.activeElement)) box.focus();
    }, 0);
    return () => {
      clearTimeout(focusTimer);
      if (opener && opener.isConnected) opener.focus();
    };
  }, [open, ref]);
}

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  icon?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  size?: 'wide' | 'xwide';
}

export function Modal({ open, onClose, title, icon, children, footer, size }: ModalProps) {
  const t = useTranslate();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const boxRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogFocus(open, boxRef, onClose);

  return createPortal(
    <AnimatePresence>
      {open && (
        <motion.div
          className="modal-backdrop"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.2 }}
          onMouseDown={(e) => {
            // Only a press on the backdrop itself: a press inside the window bubbles up here too.
            if (e.target === e.currentTarget) closeRef.current();
          }}
        >
          <motion.div
            ref={boxRef}
            className={size ? `modal ${size}` : 'modal'}
            role="dialog"
            aria-modal="true"
            aria-labelledby={title !== undefined ? titleId : undefined}
            tabIndex={-1}
            initial={{ opacity: 0, y: 24, scale: 0.97 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 16, scale: 0.98 }}
            transition={{ duration: 0.3, ease: EASE }}
          >
            <div className="modal-head">
              {icon !== undefined && <div className="mh-icon">{icon}</div>}
              <h2 className="grow ellipsis modal-title" id={titleId} dir={typeof title === 'string' ? 'auto' : undefined}>
                {title}
              </h2>
              <Button variant="ghost" iconOnly icon={<X size={18} />} onClick={() => closeRef.current()} tip={t('common.close')} />
            </div>
            <div className="modal-body">{children}</div>
            {footer !== undefined && <div className="modal-foot">{footer}</div>}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>,
    document.body,
  );
}
