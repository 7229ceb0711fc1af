'use strict';
// Shared tables and small helpers of the evaluation page.
//
// Every calendar day of the page is a Date at 00:00 UTC of that day, and
// every date is read with the UTC getters: the card counts its days in UTC,
// so a day stays the same day in every time zone of the browser.

const MONTH_NAMES = ['Januar', 'Februar', 'März', 'April', 'Mai', 'Juni', 'Juli',
  'August', 'September', 'Oktober', 'November', 'Dezember'];
const WEEKDAY_NAMES = ['Montag', 'Dienstag', 'Mittwoch', 'Donnerstag', 'Freitag',
  'Samstag', 'Sonntag'];
const SHORT_WEEKDAY_NAMES = ['So', 'Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa'];
const MINUTES_PER_DAY = 1440;

// Weekday name of a date, Monday first.
function weekdayName(date) {
  return WEEKDAY_NAMES[(date.getUTCDay() + 6) % 7];
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// Minutes as hh:mm; hours grow past two digits from 100 hours on.
function timeToStr(minutes) {
  const m = Math.max(0, Math.round(Number(minutes) || 0));
  return pad2(Math.floor(m / 60)) + ':' + pad2(m % 60);
}

// dd.mm.yyyy of the date's UTC calendar day.
function formatDate(date) {
  return new Date(date).toLocaleDateString('de-DE', {
    day: '2-digit', month: '2-digit', year: 'numeric', timeZone: 'UTC',
  });
}

// A date-time text of the parsing service. One without an offset counts as
// UTC, like one with "Z": the browser would take it as local time and, east
// of Greenwich, put midnight on the day before.
function serviceDate(text) {
  if (typeof text === 'string') {
    const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/.exec(text.trim());
    if (m)
      return new Date(m[1] + 'T' + m[2] + 'Z');
  }
  return new Date(text);
}

function validDate(value) {
  return value instanceof Date && !isNaN(value.getTime());
}

// The UTC calendar day of a date, as 00:00 UTC of that day.
function convertDateToUTC(date) {
  const d = new Date(date);
  return new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()));
}

function utcDay(year, month, day) {
  return new Date(Date.UTC(year, month, day));
}

function isLeapYear(year) {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

function getNumDaysPerMonth(date) {
  const month = date.getUTCMonth();
  if (month === 1)
    return isLeapYear(date.getUTCFullYear()) ? 29 : 28;
  return [0, 2, 4, 6, 7, 9, 11].includes(month) ? 31 : 30;
}

// Creates an element with optional attributes and text; text is always
// inserted as text, never as markup.
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {}))
    e.setAttribute(k, v);
  if (text !== undefined)
    e.textContent = text;
  return e;
}

function removeAll(selector) {
  document.querySelectorAll(selector).forEach((e) => e.remove());
}

// One CSV field: quoted when it holds the separator, a quote or a line break.
function csvField(value) {
  const s = String(value);
  return /[;"\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}
