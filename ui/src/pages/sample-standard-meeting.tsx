import { render } from 'preact';
import { SampleNote } from './samples/SampleNote';

render(<SampleNote template="standard_meeting" />, document.getElementById('root')!);
