'use strict';
// CSV export and printing of the shown month or the picked interval.

const CSV_HEAD_DETAILED = 'Datum;Von (UTC);Bis (UTC);Gefahrene Strecke [km];Lenkzeit [hh:mm];'
  + 'Arbeitszeit [hh:mm];Pausenzeit [hh:mm];Bereitschaftszeit [hh:mm];Unbekannte Zeit [hh:mm];'
  + 'Fahrzeugkennzeichen';
const CSV_HEAD_SUMMARY = 'Datum;Gefahrene Strecke [km];Lenkzeit [hh:mm];Arbeitszeit [hh:mm];'
  + 'Pausenzeit [hh:mm];Bereitschaftszeit [hh:mm];Unbekannte Zeit [hh:mm];Fahrzeugkennzeichen';
const PRINT_STYLE_VERSION = '?time=1662077995';

let personalData = { surname: '', firstNames: '' };

function addExportButtons(parent) {
  const box = parent.appendChild(el('div', { class: 'export_img_container' }));
  const csv = box.appendChild(el('img', {
    src: 'orvalin/images/csv_export.svg', id: 'export_csv_btn', title: 'CSV-Export', alt: 'CSV-Export',
  }));
  csv.addEventListener('click', toggle_popUp);
  const print = box.appendChild(el('img', {
    src: 'orvalin/images/print.svg', id: 'print_dialog_btn', title: 'Drucken', alt: 'Drucken',
  }));
  print.addEventListener('click', printData);
}

function popUp() {
  return document.querySelector('.popUp');
}

function toggle_popUp() {
  const p = popUp();
  p.style.display = p.style.display === 'inline-block' ? 'none' : 'inline-block';
}

function export_csv() {
  const detailed = document.getElementById('exp_detail').checked;
  if (calendarVisible())
    monthTocsv(detailed);
  else
    IntervallToCSV(firstDate, secondDate, detailed);
  if (popUp().style.display === 'inline-block')
    popUp().style.display = 'none';
}

// The month heading split into its name, its number (0 to 11) and its year.
function shownMonthHeading() {
  const heading = document.querySelector('.monthName');
  const [name, year] = (heading ? heading.textContent : ' ').split(' ');
  return { name, month: MONTH_NAMES.indexOf(name), year };
}

function dayLines(index, detailed) {
  const lines = [];
  const records = getAllActivities(index);
  if (detailed) {
    for (const r of records) {
      const durations = DURATION_COLUMNS.map((c) => (c === r.getType() ? timeToStr(r.getDuration()) : '-'));
      lines.push(';' + timeToStr(r.getStart()) + ';' + timeToStr(r.getEnd()) + ';-;'
        + durations.join(';') + ';' + csvField(plateText(r)));
    }
  }
  const day = recordDay(index);
  const summary = getSummary(index);
  const details = getDetailsOfDay(index);
  lines.push(SHORT_WEEKDAY_NAMES[day.getUTCDay()] + ' ' + formatDate(day)
    + (detailed ? ';;;' : ';') + csvField(details ? details.getDayDistance() : '')
    + ';' + timeToStr(summary.getSteeringTime()) + ';' + timeToStr(summary.getWorkingTime())
    + ';' + timeToStr(summary.getPauseTime()) + ';' + timeToStr(summary.getStandByTime())
    + ';' + timeToStr(summary.getUnknownTime()) + ';' + csvField(dayPlates(records)));
  if (detailed)
    lines.push('');
  return lines;
}

function monthTocsv(detailed) {
  const { name, month, year } = shownMonthHeading();
  const limits = month < 0 ? {} : getMonthLimits(Number(year), month);
  if (!limits.first || !limits.last) {
    // A month without data is no reason to lose the page.
    showMessage('month: ' + name + ' and year: ' + year + ' does not exist inside this file.');
    return;
  }
  const lines = [detailed ? CSV_HEAD_DETAILED : CSV_HEAD_SUMMARY];
  for (let i = getIndex(limits.first); i <= getIndex(limits.last); i++)
    lines.push(...dayLines(i, detailed));
  downloadCSVFile(lines.join('\n'));
}

function IntervallToCSV(first, second, detailed) {
  const lines = [detailed ? CSV_HEAD_DETAILED : CSV_HEAD_SUMMARY];
  const records = getDrivingActivities() || [];
  const from = getIndex(first);
  const to = getIndex(second);
  if (from !== -1) {
    for (let i = from; i <= to && i < records.length; i++)
      lines.push(...dayLines(i, detailed));
  }
  downloadCSVFile(lines.join('\n'), first, second);
}

function downloadCSVFile(text, first, second) {
  hideMessage();
  const blob = new Blob([text], { type: 'text/csv; charset=utf8' });
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: generateFilename(first, second) + '.csv' });
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function fileDate(date) {
  return date.getUTCFullYear() + '_' + pad2(date.getUTCMonth() + 1) + '_' + pad2(date.getUTCDate());
}

function generateFilename(first, second) {
  const base = personalData.surname + '_' + personalData.firstNames + '-';
  if (!validDate(first) || !validDate(second)) {
    const { name, year } = shownMonthHeading();
    return base + year + '_' + name;
  }
  return base + fileDate(first) + '-' + fileDate(second);
}

function setExportButtonsVisible(visible) {
  document.querySelectorAll('.export_img_container').forEach((e) => {
    e.style.visibility = visible ? '' : 'hidden';
  });
}

function printData() {
  setExportButtonsVisible(false);
  try {
    if (calendarVisible()) {
      document.title = generateFilename();
      window.print();
    } else {
      print_in_extra_window(firstDate, secondDate);
    }
  } finally {
    setExportButtonsVisible(true);
  }
}

function print_in_extra_window(first, second) {
  const from = firstPick;
  const to = secondPick;
  if (from === null || to === null)
    return;
  const shown = [];
  for (let i = from; i <= to; i++) {
    const table = document.getElementById('detailsTable' + i);
    const button = document.getElementById('detailsTable_btn' + i);
    shown.push([table, table ? table.style.display : '', button]);
    if (table) table.style.display = '';
    if (button) button.style.display = 'none';
  }
  try {
    const win = window.open('', '_blank');
    if (!win)
      return;
    const firefox = navigator.userAgent.toLowerCase().includes('firefox');
    const sheet = new URL('orvalin/css/' + (firefox ? 'printStyle_ff.css' : 'printStyle_chrome.css')
      + PRINT_STYLE_VERSION, document.baseURI).href;
    const doc = win.document;
    doc.open();
    doc.write('<!DOCTYPE html><html><head><meta charset="utf-8"><title></title></head><body></body></html>');
    const link = doc.createElement('link');
    link.rel = 'stylesheet';
    link.href = sheet;
    doc.head.appendChild(link);
    const watermark = new URL('orvalin/images/qwz-watermark.svg', document.baseURI).href;
    document.querySelectorAll('.DayCharts .singleDay').forEach((day) => {
      const mark = doc.createElement('img');
      mark.src = watermark;
      mark.className = 'watermark';
      doc.body.appendChild(mark);
      const content = doc.createElement('div');
      content.className = 'printDay';
      for (const child of day.childNodes)
        content.appendChild(doc.importNode(child, true));
      doc.body.appendChild(content);
      const pageBreak = doc.createElement('div');
      pageBreak.className = 'pageBreak';
      pageBreak.style.breakAfter = 'page';
      pageBreak.style.pageBreakAfter = 'always';
      doc.body.appendChild(pageBreak);
    });
    doc.close();
    doc.title = generateFilename(first, second);
    setTimeout(() => {
      win.print();
      win.addEventListener('focus', () => setTimeout(() => win.close(), 200));
    }, 200);
  } finally {
    for (const [table, display, button] of shown) {
      if (table) table.style.display = display;
      if (button) button.style.display = '';
    }
  }
}
