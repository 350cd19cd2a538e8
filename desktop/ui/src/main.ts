import { createApp } from 'vue';
import App from './App.vue';
import { translator } from './i18n';
import './styles/tokens.css';
import './styles/page.css';
import './styles/connect.css';

createApp(App).use(translator).mount('#app');
