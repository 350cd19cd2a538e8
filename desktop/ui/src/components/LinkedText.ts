// A catalogue message whose placeholders are filled by the named slots (a link in a sentence). Each
// slot stays on one line with the characters that follow it up to the next space, so that a full stop
// never starts a line alone.
import { defineComponent, h, type VNodeArrayChildren } from 'vue';
import { useI18n } from 'vue-i18n';

const MARK = '\u0000';

export default defineComponent({
  name: 'LinkedText',
  props: {
    keypath: { type: String, required: true },
    tag: { type: String, default: 'p' },
  },
  setup(props, { slots }) {
    const { t } = useI18n();
    return () => {
      const names = Object.keys(slots);
      const marked = t(props.keypath, Object.fromEntries(names.map((n) => [n, `${MARK}${n}${MARK}`])));
      // Text and slot names alternate: text, name, text, name, text...
      const pieces = marked.split(MARK);
      const children: VNodeArrayChildren = [pieces[0]];
      for (let i = 1; i < pieces.length; i += 2) {
        const glued = /^\S*/.exec(pieces[i + 1])![0];
        children.push(h('span', { class: 'nowrap' }, [slots[pieces[i]]?.(), glued]), pieces[i + 1].slice(glued.length));
      }
      return h(props.tag, children);
    };
  },
});
