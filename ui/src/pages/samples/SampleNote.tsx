// Sample meeting notes: what a summary written with one of the built-in
// templates looks like, for a made-up meeting. Each has its own page
// (/sample-<template>.html); Settings > Summaries links them from the
// templates they show.
import { Markdown } from '../../ui/markdown';
import { AppMark, IconBack } from '../../ui/icons';
import { go } from '../../ui/components';

export interface Sample {
  template: string; // the built-in template's id
  title: string;
  meeting: string;
  markdown: string;
}

export const SAMPLES: Sample[] = [
  {
    template: 'standard_meeting',
    title: 'Standard meeting notes',
    meeting: 'Website relaunch kickoff · 45 min · 5 people',
    markdown: `## Summary
The team agreed to relaunch the website in March with a smaller first release: the product pages and the new pricing page. The blog moves later.

## Decisions
- The first release covers the product and pricing pages only.
- Priya owns the content freeze on **14 February**.
- The old blog stays online until its move is planned.

## Action items
| Owner | Task | Due |
|---|---|---|
| Priya | Freeze the page content | 14 Feb |
| Marco | Set up the staging site | 7 Feb |
| Lena | Draft the pricing page copy | 10 Feb |

## Open questions
- Do we need a cookie banner for the new analytics tool?`,
  },
  {
    template: 'daily_standup',
    title: 'Daily standup',
    meeting: 'Platform team standup · 12 min · 4 people',
    markdown: `## Yesterday
- **Ana** finished the export retry logic.
- **Tom** reviewed the storage migration.

## Today
- **Ana** starts on the audit log filters.
- **Tom** pairs with Sam on the flaky upload test.
- **Sam** ships the settings page fixes.

## Blockers
- Sam waits for access to the staging database (asked IT yesterday).`,
  },
  {
    template: 'project_sync',
    title: 'Project sync',
    meeting: 'Mobile app project sync · 30 min · 6 people',
    markdown: `## Status
The beta is on track for **3 March**; the offline mode slipped by one week.

## Milestones
| Milestone | State | Date |
|---|---|---|
| Login redesign | done | 20 Jan |
| Offline mode | late | 24 Feb (was 17 Feb) |
| Beta release | on track | 3 Mar |

## Risks
- The push notification provider changes its pricing in April.
- Only one person knows the sync code; Jonas documents it this week.

## Next steps
- Jonas writes the sync notes by Friday.
- Mia asks the provider for the new price list.`,
  },
  {
    template: 'retrospective',
    title: 'Sprint retrospective',
    meeting: 'Sprint 14 retrospective · 40 min · 7 people',
    markdown: `## What went well
- Releases went out every day without a rollback.
- Pairing on the search work spread the knowledge.

## What did not
- Two stories were far bigger than estimated.
- Reviews waited a day on average.

## What we try next sprint
1. Split any story estimated above 5 points before it starts.
2. A review slot after standup, every day.
3. Keep the daily releases.`,
  },
];

export function sampleFor(templateId: string): Sample | undefined {
  return SAMPLES.find((s) => s.template === templateId);
}

export function samplePage(templateId: string): string {
  return `/sample-${templateId.replace(/_/g, '-')}.html`;
}

export function SampleNote({ template }: { template: string }) {
  const sample = sampleFor(template)!;
  return (
    <div class="app">
      <header class="topbar">
        <button type="button" id="back-button" onClick={() => go('/settings.html#summaries')} aria-label="Back to the settings">
          <IconBack /> Settings
        </button>
        <div class="brand">
          <AppMark size={22} /> Sample notes
        </div>
      </header>
      <div class="page sample-note">
        <h1>{sample.title}</h1>
        <p class="muted small">
          A made-up meeting: {sample.meeting}. This is how notes written with this template look.
        </p>
        <div class="markdown" id="sample-text">
          <Markdown text={sample.markdown} />
        </div>
      </div>
    </div>
  );
}
