'use strict';
// Loading of the download file and the page's top-level state.

function showError(text) {
  reset();
  showMessage(text);
}

// The error box alone: calendar, buttons and picks stay as they are.
function showMessage(text) {
  const box = document.getElementById('error');
  box.textContent = 'Fehler aufgetreten: ' + text;
  box.style.display = 'block';
}

function hideMessage() {
  document.getElementById('error').style.display = 'none';
}

function addToggleButton() {
  const button = el('button', { class: 'hideBtn', id: 'toggleCalender_btn' }, 'Zum Kalender');
  button.style.display = 'none';
  button.addEventListener('click', toggleCalender);
  document.querySelector('.cardHolder').appendChild(button);
}

function reset() {
  removeAll('#selectMonth');
  removeAll('.calendarDiv');
  removeAll('.monthName');
  removeAll('.information');
  removeAll('.legend');
  removeAll('.hideBtn');
  removeAll('.DayCharts');
  removeMark();
  addToggleButton();
  document.querySelector('.cardHolder').style.display = 'none';
  calendarArea().style.display = 'none';
}

function showData() {
  const holder = document.querySelector('.cardHolder');
  holder.style.display = '';
  calendarArea().style.display = '';
  removeAll('#toggleCalender_btn');
  addToggleButton();
  if (!holder.querySelector('.export_img_container'))
    addExportButtons(holder);
  const person = getPersonalData();
  if (person)
    personalData = person;
  showCalendar();
}

function setLoading(visible) {
  document.getElementById('loading').style.display = visible ? 'block' : 'none';
}

// What the opening hands to this tab: the archive file name and the parsing
// service's key. The program opens the page with a one-time launch code in
// the address's fragment, which no server and no command line ever sees; the
// server answers it with the token as an HttpOnly cookie. The tab keeps the
// rest, so a reload loads again without a new code.
const LAUNCH_KEYS = { ddd: 'qwz.ddd', apiKey: 'qwz.dddParserApiKey' };

async function readLaunch() {
  const code = new URLSearchParams(window.location.hash.slice(1)).get('launch');
  // The address bar, the history and bookmarks keep nothing of it.
  if (window.location.hash || window.location.search)
    window.history.replaceState(null, '', window.location.pathname);
  if (code) {
    // referrerPolicy 'same-origin' lets the request name its origin, which
    // the server checks.
    const r = await fetch('/launch/' + encodeURIComponent(code),
      { method: 'POST', cache: 'no-store', credentials: 'same-origin', referrerPolicy: 'same-origin' });
    if (r.ok) {
      const j = await r.json();
      sessionStorage.setItem(LAUNCH_KEYS.ddd, String(j.ddd || ''));
      sessionStorage.setItem(LAUNCH_KEYS.apiKey, String(j.dddParserApiKey || ''));
    } else if (sessionStorage.getItem(LAUNCH_KEYS.ddd) === null) {
      throw new Error('Daten konnten nicht geladen werden: ' + r.statusText);
    }
  }
  const ddd = sessionStorage.getItem(LAUNCH_KEYS.ddd);
  if (ddd === null)
    throw new Error('Daten konnten nicht geladen werden: Bitte die Auswertung im Programm neu öffnen.');
  return { ddd, apiKey: sessionStorage.getItem(LAUNCH_KEYS.apiKey) || '' };
}

// Fetches the archive file from the local server, has the parsing service
// turn it into JSON and shows it.
async function loadEvaluation(parserUrl) {
  setLoading(true);
  try {
    const { ddd, apiKey } = await readLaunch();
    const archive = await fetch('/archive/' + encodeURIComponent(ddd), { credentials: 'same-origin' });
    if (!archive.ok)
      throw new Error('Daten konnten nicht geladen werden: ' + archive.statusText);
    const blob = await archive.blob();
    const parsed = await fetch(parserUrl + '/json', {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', Authorization: 'Bearer ' + apiKey },
      body: blob,
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
    if (!parsed.ok)
      throw new Error('Daten konnten nicht verarbeitet werden: ' + await parsed.text());
    dddData = JSON.parse(await parsed.text());
    showData();
  } catch (e) {
    const message = e && e.message ? e.message : String(e);
    console.error(message);
    alert(message);
  } finally {
    setLoading(false);
  }
}
