import { render } from 'preact';
import { SampleNote } from './samples/SampleNote';

render(<SampleNote template="project_sync" />, document.getElementById('root')!);
