import { render } from 'preact';
import { Offer, readInput } from './small/Offer';

render(
  <Offer input={readInput(window.__CORVANE_NOTIF__, new URLSearchParams(window.location.search))} />,
  document.getElementById('root')!,
);
