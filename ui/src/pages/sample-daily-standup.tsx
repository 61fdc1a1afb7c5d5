import { render } from 'preact';
import { SampleNote } from './samples/SampleNote';

render(<SampleNote template="daily_standup" />, document.getElementById('root')!);
