'use strict';
// Month calendar and the picking of the first and second day.

let firstPick = null;
let secondPick = null;
let firstDate = null;
let secondDate = null;
let shownMonth = null;

const HIGHLIGHT = [255, 201, 123];
const PICK_OPACITY = 0.85;
const SPAN_OPACITY = 0.4;
const CALENDAR_WIDTH = 200;
const CALENDAR_HEIGHT = 300;
const CELL_PADDING = (CALENDAR_WIDTH - 100) / 8;
const ICON_SIZE = 25;
const MONTH_NAME_COLOUR = '#f29405';
const CALENDAR_ICONS = [
  ['Arbeitszeit', 'working'],
  ['Bereitschaftszeit', 'standBy'],
  ['Lenkzeit', 'steering'],
  ['Pausenzeit', 'pause'],
];

function calendarArea() {
  return document.querySelector('.interactiveCalendar');
}

function chartArea() {
  return document.querySelector('.dataCharts');
}

function sameMonth(a, b) {
  return a.getUTCFullYear() === b.getUTCFullYear() && a.getUTCMonth() === b.getUTCMonth();
}

function showCalendar(date) {
  const records = getDrivingActivities();
  if (!records || records.length === 0)
    return;
  const first = recordDay(0);
  const last = recordDay(records.length - 1);
  let d = validDate(date) ? convertDateToUTC(date) : last;
  if (d < first) d = first;
  if (d > last) d = last;
  shownMonth = d;
  drawHeader(first, last);
  drawTable();
}

function drawHeader(first, last) {
  removeAll('#selectMonth');
  const table = el('table', { id: 'selectMonth', align: 'center' });
  table.style.margin = '0 auto';
  const thead = table.appendChild(el('thead'));
  const row = thead.appendChild(el('tr'));

  const atFirst = sameMonth(shownMonth, first);
  // Only one arrow turns grey: with a single month of data the right one
  // stays active and shows that month again.
  const atLast = !atFirst && sameMonth(shownMonth, last);
  const y = shownMonth.getUTCFullYear();
  const m = shownMonth.getUTCMonth();

  const left = el('input', {
    type: 'image', id: 'prevMonth', width: '30', alt: 'vorheriger Monat',
    src: atFirst ? 'orvalin/images/arrowLeft_grey.png' : 'orvalin/images/arrowLeft.png',
  });
  left.addEventListener('click', () => { if (!atFirst) { hideMessage(); showCalendar(utcDay(y, m - 1, 1)); } });
  row.appendChild(el('th')).appendChild(left);

  const name = el('h3', { class: 'monthName' }, MONTH_NAMES[m] + ' ' + y);
  name.style.color = MONTH_NAME_COLOUR;
  row.appendChild(el('th')).appendChild(name);

  const right = el('input', {
    type: 'image', id: 'nextMonth', width: '30', alt: 'nächster Monat',
    src: atLast ? 'orvalin/images/arrowRight_grey.png' : 'orvalin/images/arrowRight.png',
  });
  right.addEventListener('click', () => { if (!atLast) { hideMessage(); showCalendar(utcDay(y, m + 1, 1)); } });
  row.appendChild(el('th')).appendChild(right);

  calendarArea().appendChild(table);
}

function drawTable() {
  removeAll('.calendarDiv');
  removeAll('.legend');
  const div = el('div', { id: 'calendarDiv', class: 'calendarDiv' });
  const table = div.appendChild(el('table', { id: 'calendar', class: 'calendar' }));
  table.style.tableLayout = 'fixed';
  table.style.width = CALENDAR_WIDTH + 'px';
  table.style.height = CALENDAR_HEIGHT + 'px';
  table.setAttribute('cellpadding', String(CELL_PADDING));

  const head = table.appendChild(el('tr'));
  for (const day of WEEKDAY_NAMES)
    head.appendChild(el('th', { class: 'calendarTh' }, day));

  const y = shownMonth.getUTCFullYear();
  const m = shownMonth.getUTCMonth();
  const days = getNumDaysPerMonth(shownMonth);
  const weekday = utcDay(y, m, 1).getUTCDay();
  const blanks = weekday === 0 ? 6 : weekday - 1;

  const cells = [];
  for (let i = 0; i < blanks; i++) cells.push(' ');
  for (let d = 1; d <= days; d++) cells.push(d);
  while (cells.length % 7 !== 0) cells.push(' ');
  for (let i = 0; i < cells.length; i += 7)
    drawTableRow(table, cells.slice(i, i + 7));

  drawLegend(div);
  calendarArea().appendChild(div);
}

function drawTableRow(table, values) {
  const row = table.appendChild(el('tr'));
  const y = shownMonth.getUTCFullYear();
  const m = shownMonth.getUTCMonth();
  for (const value of values) {
    const cell = row.appendChild(el('td', { class: 'calendarTd' }));
    const bar = cell.appendChild(el('div', { class: 'dayBar' }));
    if (value === ' ') {
      cell.classList.add('blank');
      bar.textContent = ' ';
      continue;
    }
    cell.id = 'day' + value;
    const date = utcDay(y, m, value);
    const index = getIndex(date);
    const icons = bar.appendChild(el('span', { class: 'dayIcons' }));
    if (index !== -1) {
      const summary = getSummary(index);
      const minutes = {
        working: summary.getWorkingTime(), standBy: summary.getStandByTime(),
        steering: summary.getSteeringTime(), pause: summary.getPauseTime(),
      };
      for (const [name, cls] of CALENDAR_ICONS) {
        if (minutes[cls] > 0) {
          icons.appendChild(el('img', {
            src: 'orvalin/images/' + name + '.svg', width: String(ICON_SIZE),
            height: String(ICON_SIZE), title: name, alt: name, class: 'activityIcon',
          }));
        }
      }
    }
    bar.appendChild(el('span', { class: 'dayNumber' }, String(value)));
    if (index !== -1)
      cell.appendChild(el('div', { class: 'dataStrip' }));

    cell.addEventListener('click', () => selectDay(date));
    cell.addEventListener('mouseover', () => {
      if (firstPick === null)
        markSingleDay(date, SPAN_OPACITY);
      else if (index !== -1)
        markInterval(shownMonth, firstDate, date);
    });
  }
}

function drawLegend(parent) {
  const legend = el('div', { class: 'legend' });
  for (const [name] of CALENDAR_ICONS) {
    const tile = legend.appendChild(el('div', { class: 'legendTile' }));
    tile.appendChild(el('img', {
      src: 'orvalin/images/' + name + '.svg', width: String(ICON_SIZE), height: String(ICON_SIZE),
      title: name, alt: name,
    }));
    tile.appendChild(el('div', {}, name));
  }
  parent.appendChild(legend);
}

function selectDay(date) {
  removeAll('.dataCharts .information');
  if (!date || date === ' ')
    return;
  const index = getIndex(date);
  if (index === -1) {
    chartArea().appendChild(el('p', { class: 'information' }, 'Keine Fahrerdaten verfügbar!'));
    return;
  }
  if (firstPick === null) {
    firstPick = index;
  } else if (secondPick === null) {
    secondPick = index;
  } else {
    firstPick = index;
    secondPick = null;
  }
  if (firstPick !== null && secondPick !== null && firstPick > secondPick)
    [firstPick, secondPick] = [secondPick, firstPick];

  if (secondPick !== null) {
    firstDate = recordDay(firstPick);
    secondDate = recordDay(secondPick);
    toggleCalender();
  } else {
    firstDate = recordDay(firstPick);
    secondDate = null;
  }
  if (!shownMonth)
    shownMonth = utcDay(firstDate.getUTCFullYear(), firstDate.getUTCMonth(), 1);
  markInterval(shownMonth, firstDate, secondDate);
  showExpendableDays(firstPick, secondPick);
}

function highlight(cell, opacity) {
  cell.style.backgroundColor = 'rgba(' + HIGHLIGHT.join(', ') + ', ' + opacity + ')';
}

function clearCells() {
  document.querySelectorAll('.calendarTd').forEach((c) => { c.style.backgroundColor = ''; });
}

function cellOf(date) {
  if (!shownMonth || !validDate(date) || !sameMonth(date, shownMonth))
    return null;
  return document.getElementById('day' + date.getUTCDate());
}

// Highlights the two days and every day with data between them.
function markInterval(month, first, second) {
  clearCells();
  if (!month)
    return;
  let a = validDate(first) ? convertDateToUTC(first) : null;
  let b = validDate(second) ? convertDateToUTC(second) : null;
  if (a && b && a > b) [a, b] = [b, a];
  if (b) {
    const y = month.getUTCFullYear();
    const m = month.getUTCMonth();
    const days = getNumDaysPerMonth(month);
    for (let d = 1; d <= days; d++) {
      const day = utcDay(y, m, d);
      const cell = document.getElementById('day' + d);
      if (cell && (!a || day > a) && day < b && getIndex(day) !== -1)
        highlight(cell, SPAN_OPACITY);
    }
  }
  for (const d of [a, b]) {
    const cell = d ? cellOf(d) : null;
    if (cell)
      highlight(cell, PICK_OPACITY);
  }
}

function markSingleDay(date, opacity) {
  clearCells();
  const cell = cellOf(date);
  if (cell && getIndex(date) !== -1)
    highlight(cell, opacity);
}

function removeMark() {
  firstPick = null;
  secondPick = null;
  firstDate = null;
  secondDate = null;
  shownMonth = null;
  clearCells();
}

function calendarVisible() {
  const div = document.querySelector('.calendarDiv');
  return !!div && div.style.display !== 'none';
}

function toggleCalender() {
  const button = document.getElementById('toggleCalender_btn');
  const header = document.getElementById('selectMonth');
  const div = document.querySelector('.calendarDiv');
  if (calendarVisible()) {
    for (const e of [div, header]) if (e) e.style.display = 'none';
    if (button) {
      button.textContent = 'Zum Kalender';
      button.style.display = '';
    }
  } else {
    // The month stays as it was drawn, so the picks that follow refer to it.
    const month = shownMonth;
    for (const e of [div, header]) if (e) e.style.display = '';
    if (button) button.style.display = 'none';
    removeAll('.DayCharts');
    removeMark();
    shownMonth = month;
  }
}
