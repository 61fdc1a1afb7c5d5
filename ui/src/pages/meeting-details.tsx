import { render } from 'preact';
import { installTooltips } from '../ui/tooltip';
import { go } from '../ui/components';
import { queryParam } from '../ui/hooks';
import { MeetingPage } from './meeting/MeetingPage';

installTooltips();
const id = queryParam('id');
const t = Number(queryParam('t'));
if (!id) go('/index.html');
else render(<MeetingPage meetingId={id} startAt={isFinite(t) && queryParam('t') ? t : undefined} />, document.getElementById('root')!);
