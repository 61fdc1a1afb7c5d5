import { render } from 'preact';

render(<p class="empty">This page is coming.</p>, document.getElementById('root')!);
