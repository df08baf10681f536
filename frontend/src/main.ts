import { createApp } from 'vue';
import App from './App.vue';
import { beginFirstLoad, firstLoadSettled } from './frame';
import './style.css';

const root = document.getElementById('root');
if (!root) throw new Error('#root not found');
// The first answers are asked for at once, and the page is built when they are in.
const first = beginFirstLoad();
void firstLoadSettled(first).then((answers) => {
  createApp(App, {
    first: answers,
    // The moment the page holds its first answers, for the window benchmark to read.
    onFirstShown: () => performance.mark('first-answers-shown'),
  }).mount(root);
});
