import { render } from 'preact';
import { installTooltips } from '../ui/tooltip';
import { SettingsPage } from './settings/SettingsPage';

installTooltips();
render(<SettingsPage />, document.getElementById('root')!);
