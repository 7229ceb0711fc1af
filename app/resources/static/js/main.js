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

// What the opening hands to this tab. The program opens the page with a
// one-time launch code in the address's fragment, which no server and no
// command line ever sees; the page's own server answers it with the token,
// the archive file name and the parsing service's key. The tab keeps the
// token and the name, bound to this origin and port, so a reload loads
// again without a new code; the token goes as a header to this server
// alone, never in a cookie, which the browser would send to every port.
// The key stays in no storage: whoever serves this origin next would read
// it there. A reload asks the server for it again.
const SESSION_KEYS = { token: 'qwz.token', ddd: 'qwz.ddd' };

async function readLaunch() {
  const code = new URLSearchParams(window.location.hash.slice(1)).get('launch');
  // The address bar, the history and bookmarks keep nothing of it.
  if (window.location.hash || window.location.search)
    window.history.replaceState(null, '', window.location.pathname);
  if (code) {
    // referrerPolicy 'same-origin' lets the request name its origin, which
    // the server checks.
    const r = await fetch('/launch/' + encodeURIComponent(code),
      { method: 'POST', cache: 'no-store', credentials: 'omit', referrerPolicy: 'same-origin' });
    if (r.ok) {
      const j = await r.json();
      sessionStorage.setItem(SESSION_KEYS.token, String(j.token || ''));
      sessionStorage.setItem(SESSION_KEYS.ddd, String(j.ddd || ''));
      return { token: String(j.token || ''), ddd: String(j.ddd || ''), apiKey: String(j.dddParserApiKey || '') };
    }
    if (!sessionStorage.getItem(SESSION_KEYS.token))
      throw new Error('Daten konnten nicht geladen werden: ' + r.statusText);
  }
  const token = sessionStorage.getItem(SESSION_KEYS.token);
  const ddd = sessionStorage.getItem(SESSION_KEYS.ddd);
  if (!token || ddd === null)
    throw new Error('Daten konnten nicht geladen werden: Bitte die Auswertung im Programm neu öffnen.');
  const r = await fetch('/launch/key', { headers: authorization(token), cache: 'no-store', credentials: 'omit' });
  if (!r.ok)
    throw new Error('Daten konnten nicht geladen werden: ' + r.statusText);
  return { token, ddd, apiKey: String((await r.json()).dddParserApiKey || '') };
}

function authorization(token) {
  return { Authorization: 'Bearer ' + token };
}

// Fetches the archive file from the local server, has the parsing service
// turn it into JSON and shows it.
async function loadEvaluation(parserUrl) {
  setLoading(true);
  try {
    const { token, ddd, apiKey } = await readLaunch();
    const archive = await fetch('/archive/' + encodeURIComponent(ddd),
      { headers: authorization(token), credentials: 'omit' });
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

// The page runs no inline script or handler: its policy allows scripts from
// its own files only.
document.querySelector('.popUp .closeBtn').addEventListener('click', toggle_popUp);
document.getElementById('export_file').addEventListener('click', export_csv);
loadEvaluation(document.currentScript.dataset.parserUrl);
