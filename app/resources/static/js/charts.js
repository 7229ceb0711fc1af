'use strict';
// Day charts of the picked interval and their detail tables.

const CHART_WIDTH = 400 * 2.4;
const CHART_HEIGHT = 50;
const CHART_MARGIN = { top: 20, bottom: 30 };
const BAR_Y = 5;
const BAR_HEIGHT = 40;
const AXIS_Y = 55;
const ACTIVITY_COLOURS = {
  steering: '#ff0000d9',
  working: '#228b22d9',
  pause: '#0000ffd9',
  standBy: '#cd853fd9',
  unknown: '#dcdc79d9',
};
const TABLE_HEADS = ['von (UTC)', 'bis (UTC)', 'Gefahrene Strecke [km]', 'Lenken [hhh:mm]',
  'Arbeit [hh:mm]', 'Pause [hh:mm]', 'Bereitschaft [hh:mm]', 'Unbekannte Zeit [hh:mm]',
  'Fahrzeug-kennzeichen'];
const DURATION_COLUMNS = ['steering', 'working', 'pause', 'standBy', 'unknown'];

function chooseColor(interval) {
  return ACTIVITY_COLOURS[interval.type] || ACTIVITY_COLOURS.unknown;
}

function activityLabel(type) {
  return ACTIVITY_LABELS[type] || ACTIVITY_LABELS.unknown;
}

function showExpendableDays(first, second) {
  redrawExpandableDays(first, second);
}

function redrawExpandableDays(first, second) {
  removeAll('.DayCharts');
  const container = el('div', { class: 'DayCharts' });
  chartArea().appendChild(container);
  if (first === null || first === undefined || second === null || second === undefined)
    return;
  container.appendChild(el('div', { class: 'spacer' })).style.height = '1em';
  for (let i = first; i <= second; i++) {
    const day = recordDay(i);
    if (!day)
      break;
    const block = container.appendChild(el('div', { class: 'singleDay' }));
    block.style.width = '100%';
    const heading = block.appendChild(el('h3', { class: 'dayHeading' },
      weekdayName(day) + ' ' + formatDate(day)));
    const button = el('button', { class: 'hideBtn', id: 'detailsTable_btn' + i }, 'Detailliste');
    heading.appendChild(button);
    drawDailyActivities(block, i);
    const table = drawDailyActivityTable(block, i);
    table.style.display = 'none';
    button.addEventListener('click', () => {
      table.style.display = table.style.display === 'none' ? '' : 'none';
    });
  }
}

function drawDailyActivities(parent, index) {
  const intervals = getAllActivities(index).map((r) => ({
    start: r.getStart() / 60,
    end: r.getStart() / 60 + r.getDuration() / 60,
    type: r.getType(),
  }));
  const svg = d3.select(parent).append('svg')
    .attr('class', 'dayChart')
    .attr('width', CHART_WIDTH)
    .attr('height', CHART_HEIGHT + CHART_MARGIN.top + CHART_MARGIN.bottom);
  const g = svg.append('g').attr('transform', 'translate(0,' + CHART_MARGIN.top + ')');
  const x = d3.scaleLinear().domain([-0.5, 24.5]).range([0, CHART_WIDTH]);
  const axis = g.append('g').attr('class', 'axis').attr('transform', 'translate(0,' + AXIS_Y + ')');
  const hourAxis = (scale, ticks) => d3.axisBottom(scale).ticks(ticks)
    .tickFormat((d) => Math.floor(d) + ':00');
  axis.call(hourAxis(x, CHART_WIDTH / 50));

  const tip = tooltip();
  const bars = g.append('g').attr('class', 'bars').selectAll('rect')
    .data(intervals)
    .enter().append('rect')
    .attr('class', (d) => 'bar ' + d.type)
    .attr('y', BAR_Y)
    .attr('height', BAR_HEIGHT)
    .attr('x', (d) => x(d.start))
    .attr('width', (d) => Math.max(0, x(d.end) - x(d.start)))
    .attr('fill', (d) => chooseColor(d))
    .on('mouseover', (event, d) => {
      tip.replaceChildren(document.createTextNode(activityLabel(d.type)), el('br'),
        document.createTextNode(timeToStr(d.start * 60) + ' - ' + timeToStr(d.end * 60)));
      tip.style.display = 'block';
      tip.style.left = (event.pageX + 10) + 'px';
      tip.style.top = (event.pageY - 28) + 'px';
    })
    .on('mousemove', (event) => {
      tip.style.left = (event.pageX + 10) + 'px';
      tip.style.top = (event.pageY - 28) + 'px';
    })
    .on('mouseout', () => { tip.style.display = 'none'; });

  const fullHeight = CHART_HEIGHT + CHART_MARGIN.top + CHART_MARGIN.bottom;
  const zoom = d3.zoom()
    .scaleExtent([1, 35])
    .extent([[0, 0], [CHART_WIDTH, fullHeight]])
    .translateExtent([[0, 0], [CHART_WIDTH, fullHeight]])
    .on('zoom', (event) => {
      const k = event.transform.k;
      const nx = event.transform.rescaleX(x);
      if (k > 5)
        axis.call(d3.axisBottom(nx).ticks(30).tickFormat(hourMinuteLabel));
      else if (k > 2)
        axis.call(d3.axisBottom(nx).ticks(CHART_WIDTH / 60).tickFormat(hourMinuteLabel));
      else
        axis.call(hourAxis(nx, CHART_WIDTH / 60));
      bars.attr('x', (d) => nx(d.start)).attr('width', (d) => Math.max(0, nx(d.end) - nx(d.start)));
    });
  svg.call(zoom);
}

function drawDailyActivityTable(parent, index) {
  const wrapper = parent.appendChild(el('div', { id: 'detailsTable' + index, class: 'detailsTable' }));
  const table = wrapper.appendChild(el('table', { class: 'dataTable' }));
  table.style.width = CHART_WIDTH + 'px';
  const head = table.appendChild(el('tr'));
  for (const h of TABLE_HEADS)
    head.appendChild(el('th', {}, h));

  const records = getAllActivities(index);
  for (const r of records) {
    const row = table.appendChild(el('tr'));
    row.appendChild(el('td', {}, timeToStr(r.getStart())));
    row.appendChild(el('td', {}, timeToStr(r.getEnd())));
    row.appendChild(el('td', {}, '-'));
    for (const cls of DURATION_COLUMNS)
      row.appendChild(el('td', {}, cls === r.getType() ? timeToStr(r.getDuration()) : '-'));
    row.appendChild(el('td', {}, plateText(r)));
  }

  const summary = getSummary(index);
  const details = getDetailsOfDay(index);
  const sum = table.appendChild(el('tr', { class: 'sumRow' }));
  sum.appendChild(el('td', { colspan: '2' }, formatDate(recordDay(index))));
  sum.appendChild(el('td', {}, String(details ? details.getDayDistance() : '')));
  for (const v of [summary.getSteeringTime(), summary.getWorkingTime(), summary.getPauseTime(),
    summary.getStandByTime(), summary.getUnknownTime()])
    sum.appendChild(el('td', {}, timeToStr(v)));
  sum.appendChild(el('td', {}, dayPlates(records)));
  return wrapper;
}
