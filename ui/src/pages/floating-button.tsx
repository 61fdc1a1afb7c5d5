import { render } from 'preact';
import { Pill } from './small/Pill';

render(<Pill />, document.getElementById('root')!);
