'use strict';
// Loading of the download file and the page's top-level state.

function showError(text) {
  reset();
  const box = document.getElementById('error');
  box.textContent = 'Fehler aufgetreten: ' + text;
  box.style.display = 'block';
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

// What the opening hands to the page: the token, the archive file name and
// the parsing service's key. The program opens the page with a one-time
// launch code, so none of them shows on a command line; the items themselves
// in the address are read as well.
async function readLaunch(params) {
  const code = params.get('launch');
  if (code === null) {
    return {
      ddd: params.get('ddd') || '',
      token: params.get('token') || '',
      apiKey: params.get('ddd-parser-api-key') || '',
    };
  }
  const r = await fetch('/launch/' + encodeURIComponent(code), { method: 'POST', cache: 'no-store' });
  if (!r.ok)
    throw new Error('Daten konnten nicht geladen werden: ' + r.statusText);
  const j = await r.json();
  return { ddd: String(j.ddd || ''), token: String(j.token || ''), apiKey: String(j.dddParserApiKey || '') };
}

// Fetches the archive file from the local server, has the parsing service
// turn it into JSON and shows it.
async function loadEvaluation(parserUrl) {
  const params = new URLSearchParams(window.location.search);
  // The address bar, the history and bookmarks keep nothing of it.
  window.history.replaceState(null, '', window.location.pathname);

  setLoading(true);
  try {
    const { ddd, token, apiKey } = await readLaunch(params);
    document.cookie = 'token=' + encodeURIComponent(token) + ';path=/;SameSite=Strict';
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
