import { render } from 'preact';
import { SampleNote } from './samples/SampleNote';

render(<SampleNote template="retrospective" />, document.getElementById('root')!);
