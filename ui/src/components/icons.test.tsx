import type { ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CheckIcon, ChevronDownIcon, GlobeIcon, PictureIcon } from "./icons";

const LINE = 'viewBox="0 0 24 24" fill="none" stroke="currentColor"';
const ROUND = 'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"';

describe("icons", () => {
  it.each<[string, ReactElement, string]>([
    ["check, file tray badge", <CheckIcon size={12} />, `<svg width="12" height="12" ${LINE} stroke-width="2.5" ${ROUND}><path d="M20 6 9 17l-5-5"></path></svg>`],
    ["check, model card", <CheckIcon size={11} strokeWidth={2} />, `<svg width="11" height="11" ${LINE} stroke-width="2" ${ROUND}><path d="M20 6 9 17l-5-5"></path></svg>`],
    [
      "chevron, sources header",
      <ChevronDownIcon size={12} strokeWidth={2.5} className="src-chevron" />,
      `<svg class="src-chevron" width="12" height="12" ${LINE} stroke-width="2.5" ${ROUND}><path d="m6 9 6 6 6-6"></path></svg>`,
    ],
    [
      "globe, sources header",
      <GlobeIcon size={14} />,
      `<svg width="14" height="14" ${LINE} stroke-width="2" ${ROUND}><circle cx="12" cy="12" r="10"></circle>` +
        '<path d="M2 12h20M12 2a15.3 15.3 0 0 1 4 10 15.3 15.3 0 0 1-4 10 15.3 15.3 0 0 1-4-10 15.3 15.3 0 0 1 4-10z"></path></svg>',
    ],
    [
      "picture, plain line ends",
      <PictureIcon size={12} className="src-pics-icon" />,
      `<svg class="src-pics-icon" width="12" height="12" ${LINE} stroke-width="2" aria-hidden="true">` +
        '<rect x="3" y="3" width="18" height="18" rx="2"></rect><circle cx="8.5" cy="8.5" r="1.5"></circle><path d="M21 15l-5-5L5 21"></path></svg>',
    ],
  ])("%s", (_, icon, markup) => {
    expect(renderToStaticMarkup(icon)).toBe(markup);
  });
});
