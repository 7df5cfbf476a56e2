// The console's glyphs, drawn on a 256-unit square and filled with the text colour. They are
// built by DOM calls: the content policy admits no markup strings with inline styles, and none
// are needed.
const SVG_NS = 'http://www.w3.org/2000/svg';

const ring = (r, inner) =>
  `M128 ${128 - r}a${r} ${r} 0 1 0 0.01 0ZM128 ${128 - inner}a${inner} ${inner} 0 1 1 -0.01 0Z`;
const disc = (r) => `M128 ${128 - r}a${r} ${r} 0 1 0 0.01 0Z`;

// Each glyph is a list of paths; a path marked `odd` cuts its inner shapes out (even-odd fill).
const GLYPHS = {
  'arrow-clockwise': [{ d: 'M128 24A104 104 0 1 0 232 128H208A80 80 0 1 1 128 48ZM128 0L184 36L128 72Z' }],
  'arrow-circle-up': [
    { d: `${disc(108)}M128 56L192 120L175 137L140 102V196H116V102L81 137L64 120Z`, odd: true },
  ],
  check: [{ d: 'M100 196L28 124L45 107L100 162L211 51L228 68Z' }],
  'check-circle': [{ d: `${disc(108)}M112 176L64 128L81 111L112 142L179 75L196 92Z`, odd: true }],
  'caret-down': [{ d: 'M48 92H208L128 180Z' }],
  'folder-open': [{ d: 'M24 56H100L124 80H216V104H64L24 204ZM68 120H248L208 208H32Z' }],
  folders: [{ d: 'M64 32H116L136 52H236V172H212V76H64ZM20 84H80L100 104H196V216H20Z' }],
  globe: [
    { d: ring(108, 88), odd: true },
    { d: 'M128 20C92 48 80 88 80 128S92 208 128 236C164 208 176 168 176 128S164 48 128 20ZM128 46C108 68 100 96 100 128S108 188 128 210C148 188 156 160 156 128S148 68 128 46Z', odd: true },
    { d: 'M24 118H232V138H24Z' },
  ],
  'pencil-simple': [{ d: 'M176 28L228 80L100 208L36 220L48 156ZM164 64L68 160L96 188L192 92Z', odd: true }],
  play: [{ d: 'M72 40L216 128L72 216Z' }],
  plus: [{ d: 'M116 36H140V116H220V140H140V220H116V140H36V116H116Z' }],
  'sign-in': [{ d: 'M140 36H212V220H140V196H188V60H140ZM28 116H116L84 84L101 67L162 128L101 189L84 172L116 140H28Z' }],
  stop: [{ d: 'M76 56H180Q200 56 200 76V180Q200 200 180 200H76Q56 200 56 180V76Q56 56 76 56Z' }],
  trash: [
    { d: 'M36 52H220V76H36ZM96 24H160V52H96Z' },
    { d: 'M56 92H200L188 232H68ZM96 116V204H116V116ZM140 116V204H160V116Z', odd: true },
  ],
  'warning-circle': [{ d: `${disc(108)}M116 64H140V144H116Z${disc(14).replace('M128 114', 'M128 164')}`, odd: true }],
  x: [{ d: 'M62 45L128 111L194 45L211 62L145 128L211 194L194 211L128 145L62 211L45 194L111 128L45 62Z' }],
};

export const ICON_NAMES = Object.freeze(Object.keys(GLYPHS));

function glyph(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 256 256');
  svg.setAttribute('fill', 'currentColor');
  svg.setAttribute('focusable', 'false');
  for (const part of GLYPHS[name]) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', part.d);
    if (part.odd) path.setAttribute('fill-rule', 'evenodd');
    svg.append(path);
  }
  return svg;
}

export function setIcon(element, name) {
  element.classList.add('icon');
  element.setAttribute('aria-hidden', 'true');
  element.replaceChildren();
  if (Object.prototype.hasOwnProperty.call(GLYPHS, name)) element.append(glyph(name));
}

export function insertIcons(root = document) {
  for (const element of root.querySelectorAll('[data-icon]')) setIcon(element, element.dataset.icon);
  for (const template of root.querySelectorAll('template')) insertIcons(template.content);
}
