// v-in-sight: an element that appears (a message after an action) is scrolled into view within its
// scrolling column, as little as needed.
import type { Directive } from 'vue';

export const vInSight: Directive<HTMLElement> = {
  mounted: (el) => el.scrollIntoView({ block: 'nearest' }),
};
