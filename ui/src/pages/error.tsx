import { render } from 'preact';
import { ErrorPage } from './small/ErrorPage';

render(<ErrorPage />, document.getElementById('root')!);
