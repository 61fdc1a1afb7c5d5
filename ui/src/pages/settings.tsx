import { render } from 'preact';
import { SettingsPage } from './settings/SettingsPage';

render(<SettingsPage />, document.getElementById('root')!);
