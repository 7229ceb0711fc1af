'use strict';
// Records the page makes from the parsed download file.

class DDD_ActivityRecord {
  constructor(start, end, duration, type, licensePlate) {
    this.Start = start;
    this.End = end;
    this.Duration = duration;
    this.Type = type;
    this.LicensePlate = licensePlate;
  }
  getStart() { return this.Start; }
  getEnd() { return this.End; }
  getDuration() { return this.Duration; }
  getType() { return this.Type; }
  getLicensePlate() { return this.LicensePlate; }
}

class DDD_Activity_Summary {
  constructor(working, standBy, steering, pause, unknown) {
    this.working = working;
    this.standBy = standBy;
    this.steering = steering;
    this.pause = pause;
    this.unknown = unknown;
  }
  getWorkingTime() { return this.working; }
  getStandByTime() { return this.standBy; }
  getSteeringTime() { return this.steering; }
  getPauseTime() { return this.pause; }
  getUnknownTime() { return this.unknown; }
}

class DDD_Day_Summary {
  constructor(previousRecordLength, recordLength, recordDate, dailyPresenceCounter, dayDistance) {
    this.previousRecordLength = previousRecordLength;
    this.recordLength = recordLength;
    this.recordDate = recordDate;
    this.dailyPresenceCounter = dailyPresenceCounter;
    this.dayDistance = dayDistance;
  }
  getPreviousRecordLength() { return this.previousRecordLength; }
  getRecordLength() { return this.recordLength; }
  getRecordDate() { return this.recordDate; }
  getDailyPresenceCounter() { return this.dailyPresenceCounter; }
  getDayDistance() { return this.dayDistance; }
}

const ACTIVITY_CLASSES = ['steering', 'working', 'pause', 'standBy', 'unknown'];
const ACTIVITY_LABELS = {
  steering: 'Lenkzeit',
  working: 'Arbeitszeit',
  pause: 'Pausenzeit',
  standBy: 'Bereitschaftszeit',
  unknown: 'Unbekannt',
};
