'use strict';
// Download files made for the page tests, with what the page must show of them.

// Muster, Max: six months of data, Oct 2023 to Mar 2024, written into a small
// cyclic buffer that wraps in the middle of a record.
const main = {
  surname: 'Muster',
  firstNames: 'Max',
  bufferSize: 300,
  startOffset: 280,
  days: [
    { date: '2023-10-15', distance: 0, changes: [[0, 0]] },
    { date: '2023-12-31', distance: 0, changes: [[0, 0]] },
    { date: '2024-01-01', distance: 42, changes: [[0, 1], [720, 0]] },
    { date: '2024-01-30', distance: 10, changes: [[0, 2], [480, 0]] },
    // every activity, two vehicles and a drive without one, a card pulled
    { date: '2024-01-31', distance: 321,
      changes: [[0, 0], [360, 3], [600, 2], [700, 1], [800, 3], [1000, 0, 1, 0], [1200, 3], [1300, 0]] },
    { date: '2024-02-01', distance: 0, changes: [] },
    { date: '2024-02-02', distance: 900, changes: [[0, 3]] },
    { date: '2024-03-05', distance: 77, changes: [[0, 0], [600, 3], [660, 0]] },
  ],
  vehicles: [
    { first: '2024-01-31T05:00:00Z', last: '2024-01-31T12:00:00Z', plate: 'B-QW 12' },
    { first: '2024-01-31T13:00:00Z', last: '2024-01-31T15:00:00Z', plate: 'M;<i>1' },
  ],
};

const CSV_DETAILED_HEAD = 'Datum;Von (UTC);Bis (UTC);Gefahrene Strecke [km];Lenkzeit [hh:mm];Arbeitszeit [hh:mm];Pausenzeit [hh:mm];Bereitschaftszeit [hh:mm];Unbekannte Zeit [hh:mm];Fahrzeugkennzeichen';
const CSV_SUMMARY_HEAD = 'Datum;Gefahrene Strecke [km];Lenkzeit [hh:mm];Arbeitszeit [hh:mm];Pausenzeit [hh:mm];Bereitschaftszeit [hh:mm];Unbekannte Zeit [hh:mm];Fahrzeugkennzeichen';

// Detailed export of 30 Jan to 2 Feb 2024.
const csvIntervalDetailed = [
  CSV_DETAILED_HEAD,
  ';00:00;08:00;-;-;08:00;-;-;-;-',
  ';08:00;24:00;-;-;-;16:00;-;-;-',
  'Di 30.01.2024;;;10;00:00;08:00;16:00;00:00;00:00;',
  '',
  ';00:00;06:00;-;-;-;06:00;-;-;-',
  ';06:00;10:00;-;04:00;-;-;-;-;B-QW 12',
  ';10:00;11:40;-;-;01:40;-;-;-;-',
  ';11:40;13:20;-;-;-;-;01:40;-;-',
  ';13:20;16:40;-;03:20;-;-;-;-;"M;<i>1"',
  ';16:40;20:00;-;-;-;-;-;03:20;-',
  ';20:00;21:40;-;01:40;-;-;-;-;keine Angabe',
  ';21:40;24:00;-;-;-;02:20;-;-;-',
  'Mi 31.01.2024;;;321;09:00;01:40;08:20;01:40;03:20;"B-QW 12, M;<i>1, keine Angabe"',
  '',
  'Do 01.02.2024;;;0;00:00;00:00;24:00;00:00;00:00;',
  '',
  ';00:00;24:00;-;24:00;-;-;-;-;keine Angabe',
  'Fr 02.02.2024;;;900;24:00;00:00;00:00;00:00;00:00;keine Angabe',
  '',
].join('\n');

const csvFebruarySummary = [
  CSV_SUMMARY_HEAD,
  'Do 01.02.2024;0;00:00;00:00;24:00;00:00;00:00;',
  'Fr 02.02.2024;900;24:00;00:00;00:00;00:00;00:00;keine Angabe',
].join('\n');

// A driver whose name holds characters of HTML and CSV.
const special = {
  surname: 'Mü<b>ller;',
  firstNames: 'Max "Ede"',
  days: [{ date: '2024-05-06', distance: 5, changes: [[0, 0], [60, 3]] }],
  vehicles: [{ first: '2024-05-06T00:30:00Z', last: '2024-05-06T23:00:00Z', plate: '<b>X;1</b>' }],
};

// A day whose changes go back in time, as seen on real cards (896, 901, 893).
const backwards = {
  surname: 'Rück',
  firstNames: 'Lauf',
  days: [{ date: '2024-04-02', distance: 12,
    changes: [[0, 0], [480, 3], [896, 2], [901, 3], [893, 0], [1000, 3], [1100, 0]] }],
};

module.exports = { main, special, backwards, csvIntervalDetailed, csvFebruarySummary };
