import { render } from 'preact';
import { installTooltips } from '../ui/tooltip';
import { Pill } from './small/Pill';

installTooltips();
render(<Pill />, document.getElementById('root')!);
