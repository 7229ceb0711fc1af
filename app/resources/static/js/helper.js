'use strict';
// Activity records, day summaries, plates and the day lookups of the page.

function determineActivity(activity, cardStatus, drivingStatus) {
  switch (Number(activity)) {
    case 0:
      return Number(cardStatus) === 1 && Number(drivingStatus) === 0 ? 'unknown' : 'pause';
    case 1: return 'standBy';
    case 2: return 'working';
    case 3: return 'steering';
    default: return 'unknown';
  }
}

// Start, end and duration of each change of a day. A change earlier than
// the one before it (seen on real cards) starts where that one starts, so
// the spans follow each other and the day sums to 24:00.
function changeSpans(changes) {
  const spans = [];
  let start = 0;
  for (let i = 0; i < changes.length; i++) {
    start = Math.min(MINUTES_PER_DAY, i === 0 ? Number(changes[i].Minutes) : Math.max(start, Number(changes[i].Minutes)));
    spans.push({ start });
  }
  spans.forEach((s, i) => {
    s.end = i + 1 < spans.length ? spans[i + 1].start : MINUTES_PER_DAY;
    s.duration = Math.max(0, s.end - s.start);
  });
  return spans;
}

function getAllActivities(index) {
  const changes = getDrivingDetailsOfDay(index);
  if (!changes)
    return [];
  const spans = changeSpans(changes);
  return changes.map((c, i) => {
    const span = spans[i];
    const type = determineActivity(c.Activity, c.CardStatus, c.DrivingStatus);
    const plate = type === 'steering' ? determineLicensePlate(index, i) : '';
    return new DDD_ActivityRecord(span.start, span.end, span.duration, type, plate);
  });
}

function getSummary(index) {
  const records = getDrivingActivities();
  if (!records || records.length === 0)
    return false;
  const sums = { working: 0, standBy: 0, steering: 0, pause: 0, unknown: 0 };
  const changes = getDrivingDetailsOfDay(index) || [];
  const spans = changeSpans(changes);
  changes.forEach((c, i) => {
    if (c.Type !== 'ActivityChangeInfo')
      return;
    sums[determineActivity(c.Activity, c.CardStatus, c.DrivingStatus)] += spans[i].duration;
  });
  if (Object.values(sums).every((v) => v === 0))
    sums.pause = MINUTES_PER_DAY;
  return new DDD_Activity_Summary(sums.working, sums.standBy, sums.steering, sums.pause, sums.unknown);
}

// The registration in use at the start of a driving activity: the start
// minute on the record's UTC day, strictly inside a vehicle's use.
function determineLicensePlate(index, activityIndex) {
  const changes = getDrivingDetailsOfDay(index);
  const vehicles = getVehicleUsages();
  const day = recordDay(index);
  if (!changes || !vehicles || !day || !changes[activityIndex])
    return false;
  const t = changeSpans(changes)[activityIndex].start;
  const moment = day.getTime() + (Math.floor(t / 60) * 60 + (t % 60)) * 60000;
  for (const v of vehicles) {
    const first = serviceDate(v.VehicleFirstUse).getTime();
    const last = serviceDate(v.VehicleLastUse).getTime();
    if (first < moment && last > moment) {
      const reg = v.VehicleRegistration && v.VehicleRegistration.VehicleRegistrationNumber;
      return reg === undefined || reg === null ? false : String(reg);
    }
  }
  return false;
}

// The plate text of a record in the lists: "keine Angabe" for driving
// without a known vehicle, "-" for the other classes.
function plateText(record) {
  if (record.getType() !== 'steering')
    return '-';
  return record.getLicensePlate() ? record.getLicensePlate() : 'keine Angabe';
}

// The distinct plates of a day's records in order of appearance.
function dayPlates(records) {
  const plates = [];
  for (const r of records) {
    const p = plateText(r);
    if (p !== '-' && !plates.includes(p))
      plates.push(p);
  }
  return plates.join(', ');
}

function dataAvailable(date) {
  if (!date || date === ' ' || !validDate(new Date(date))) {
    console.warn('Fehler in dataAvailable(), übergebenes Datum ist null');
    return false;
  }
  return getIndex(date) !== -1;
}

function getIndex(date) {
  const records = getDrivingActivities();
  if (!records || !date)
    return -1;
  const wanted = convertDateToUTC(date).getTime();
  for (let i = 0; i < records.length; i++) {
    if (convertDateToUTC(serviceDate(records[i].ActivityRecordDate)).getTime() === wanted)
      return i;
  }
  return -1;
}

// First and last day of a month that have data; undefined when none has.
function getMonthLimits(year, month) {
  const days = getNumDaysPerMonth(utcDay(year, month, 1));
  let first, last;
  for (let d = 1; d <= days; d++) {
    if (getIndex(utcDay(year, month, d)) !== -1) { first = utcDay(year, month, d); break; }
  }
  for (let d = days; d >= 1; d--) {
    if (getIndex(utcDay(year, month, d)) !== -1) { last = utcDay(year, month, d); break; }
  }
  return { first, last };
}
