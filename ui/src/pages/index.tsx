import { render } from 'preact';
import { MainWindow } from './main/MainWindow';

render(<MainWindow />, document.getElementById('root')!);
