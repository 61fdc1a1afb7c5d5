import { render } from 'preact';
import { installTooltips } from '../ui/tooltip';
import { MainWindow } from './main/MainWindow';

installTooltips();
render(<MainWindow />, document.getElementById('root')!);
