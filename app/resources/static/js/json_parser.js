'use strict';
// Access to the parsing service's answer.

let dddData = null;

function getBlock(type) {
  if (!dddData || !Array.isArray(dddData.Blocks))
    return false;
  const block = dddData.Blocks.find((b) => b && b.Type === type);
  return block === undefined ? false : block;
}

function getDrivingActivities() {
  const gen1 = getBlock('DriverCardDriverActivityData');
  if (!gen1)
    return false;
  const gen2 = getBlock('DriverCardDriverActivityDataGen2');
  const block = gen2 || gen1;
  const records = block.CardDriverActivity && block.CardDriverActivity.CardActivityDailyRecordRecords;
  return Array.isArray(records) ? records : false;
}

// The daily record of a day index, or false with a console warning.
function dailyRecord(index) {
  const records = getDrivingActivities();
  if (!records)
    return false;
  if (!(index >= 0 && index < records.length)) {
    console.warn('accessing wrong index: ', index, records.length);
    return false;
  }
  const record = records[index];
  if (record.Type !== 'CardActivityDailyRecord') {
    console.warn('unexpected type encountered: ', record.Type);
    return false;
  }
  return record;
}

function getDrivingDetailsOfDay(index) {
  const record = dailyRecord(index);
  if (!record)
    return false;
  return Array.isArray(record.ActivityChangeInfoRecords) ? record.ActivityChangeInfoRecords : [];
}

function getDetailsOfDay(index) {
  const record = dailyRecord(index);
  if (!record)
    return false;
  return new DDD_Day_Summary(record.ActivityPreviousRecordLength, record.ActivityRecordLength,
    record.ActivityRecordDate, record.ActivityDailyPresenceCounter, record.ActivityDayDistance);
}

function getVehicleUsages() {
  const block = getBlock('DriverCardVehiclesUsed');
  if (!block || !block.CardVehiclesUsed)
    return false;
  const records = block.CardVehiclesUsed.CardVehicleRecordRecords;
  return Array.isArray(records) ? records : false;
}

function getPersonalData() {
  const block = getBlock('DriverCardIdentification');
  if (!block) {
    console.log('the requested block could not be found.');
    showError('Die Datei scheint defekt zu sein.');
    return false;
  }
  const name = (block.HolderIdentification && block.HolderIdentification.CardHolderName) || {};
  return {
    surname: String(name.HolderSurname || ''),
    firstNames: String(name.HolderFirstNames || ''),
  };
}

// The record date of a day index as its UTC calendar day.
function recordDay(index) {
  const records = getDrivingActivities();
  if (!records || !records[index])
    return null;
  return convertDateToUTC(serviceDate(records[index].ActivityRecordDate));
}
