// Line icons in the current text colour, drawn in an 18-unit box and hidden from assistive technology.
import { defineComponent, h, type PropType } from 'vue';

type Shape = [tag: string, attrs: Record<string, string | number>];

const SHIELD = 'M9 1.75 15 4v4.5c0 3.9-2.6 6.7-6 7.75-3.4-1.05-6-3.85-6-7.75V4Z';
const CHECK = 'M4.5 9.3 7.6 12.3 13.5 6.2';

const shapes: Record<string, Shape[]> = {
  logo: [
    ['circle', { cx: 9, cy: 9, r: 7.25 }],
    ['path', { d: 'M9 1.75v14.5M1.75 9H9' }],
  ],
  globe: [
    ['circle', { cx: 9, cy: 9, r: 7.25 }],
    ['ellipse', { cx: 9, cy: 9, rx: 3.1, ry: 7.25 }],
    ['path', { d: 'M1.75 9h14.5' }],
  ],
  shield: [['path', { d: SHIELD }]],
  'shield-check': [
    ['path', { d: SHIELD }],
    ['path', { d: 'M6.3 9.1 8.2 11l3.5-3.7' }],
  ],
  'shield-x': [
    ['path', { d: SHIELD }],
    ['path', { d: 'm7 7.1 4 4m0-4-4 4' }],
  ],
  'share-signal': [
    ['circle', { cx: 9, cy: 9, r: 1.5 }],
    ['path', { d: 'M5.8 12.2a4.5 4.5 0 0 1 0-6.4m6.4 0a4.5 4.5 0 0 1 0 6.4' }],
    ['path', { d: 'M3.3 14.7a8 8 0 0 1 0-11.4m11.4 0a8 8 0 0 1 0 11.4' }],
  ],
  user: [
    ['circle', { cx: 9, cy: 5.9, r: 3.15 }],
    ['path', { d: 'M2.75 16.25c.75-3.4 3.25-5 6.25-5s5.5 1.6 6.25 5' }],
  ],
  search: [
    ['circle', { cx: 7.9, cy: 7.9, r: 5.4 }],
    ['path', { d: 'm11.8 11.8 4.2 4.2' }],
  ],
  check: [['path', { d: CHECK }]],
  info: [
    ['circle', { cx: 9, cy: 9, r: 7.25 }],
    ['path', { d: 'M9 8v4.6' }],
    ['circle', { cx: 9, cy: 5.6, r: 0.4 }],
  ],
  passkey: [
    ['circle', { cx: 5.9, cy: 9, r: 3.4 }],
    ['path', { d: 'M9.3 9h7m-2.6 0v2.6m2.3-2.6v2' }],
  ],
  swap: [['path', { d: 'M3 6h11.5M11.5 3l3 3-3 3M15 12H3.5m3-3-3 3 3 3' }]],
  'wifi-off': [
    ['path', { d: 'M1.8 6.6a10.4 10.4 0 0 1 14.4 0M4.4 9.5a6.6 6.6 0 0 1 9.2 0M6.9 12.3a3 3 0 0 1 4.2 0' }],
    ['circle', { cx: 9, cy: 15, r: 0.5 }],
    ['path', { d: 'm2.5 2.5 13 13' }],
  ],
};

export default defineComponent({
  name: 'Icon',
  props: {
    name: { type: String, required: true },
    size: { type: Number, default: 20 },
    stroke: { type: Number, default: 1.5 },
    ring: { type: String as PropType<string>, default: 'var(--ring)' },
  },
  setup(props) {
    return () => {
      const base = {
        'aria-hidden': 'true',
        focusable: 'false',
        class: ['icon', `icon-${props.name}`],
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': props.stroke,
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
      };
      const { name, size } = props;
      if (name === 'chevron') {
        return h('svg', { ...base, width: size * 0.4, height: size * 0.6, viewBox: '0 0 6 9', style: 'color: var(--chevron)' }, [
          h('path', { d: 'M1.25 1 5 4.5 1.25 8' }),
        ]);
      }
      const box = { ...base, width: size, height: size, viewBox: '0 0 18 18' };
      switch (name) {
        case 'spinner':
          return h('svg', { ...box, class: [...base.class, 'spin'] }, [
            h('circle', { cx: 9, cy: 9, r: 7, stroke: props.ring }),
            h('path', { d: 'M9 2a7 7 0 0 1 7 7' }),
          ]);
        case 'step-done':
          return h('svg', box, [
            h('circle', { cx: 9, cy: 9, r: 7.5, fill: 'currentColor', stroke: 'none' }),
            h('path', { d: CHECK, stroke: 'var(--bg)', 'stroke-width': 1.6 }),
          ]);
        case 'step-todo':
          return h('svg', box, [h('circle', { cx: 9, cy: 9, r: 6.75, stroke: 'var(--ring-todo)' })]);
      }
      const parts = shapes[name];
      return parts ? h('svg', box, parts.map(([tag, attrs]) => h(tag, attrs))) : null;
    };
  },
});
