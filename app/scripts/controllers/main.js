'use strict';

angular.module('zorvikApp')
  .controller('MainCtrl', ['$scope', '$routeParams', '$timeout', 'Restangular',
    function ($scope, $routeParams, $timeout, Restangular) {
    var pollTimer;
    // Only a successful load sets it: typing into a bound field creates a settings object too,
    // and saving that one would replace the file with the few fields typed.
    var loaded = false;

    // The browser's base-0 integer parse: "0x1F" is 31, "1F" is 1, "abc" is NaN (sent as null).
    function toInt(value) {
      return parseInt(String(value));
    }

    function toHex(value) {
      return '0x' + Number(value).toString(16).toUpperCase();
    }

    function addAlert(type, msg) {
      var id = Math.random() * 1000000;
      $scope.alerts.push({ type: type, msg: msg, id: id });
      $timeout(function () { $scope.closeAlert(id); }, 10000);
    }

    // The parameter record of the current board at the chosen EEPROM address.
    function paramsOf() {
      return Restangular.one('ksevm').one('evms', $scope.evm.Id).one('address', $scope.settings.Addr);
    }

    function loadSettings() {
      Restangular.one('config', 'settings').get().then(function (settings) {
        $scope.settings = settings;
        loaded = true;
        $scope.hexFP = toHex(settings.FP);
        console.log('loaded settings');
      });
    }

    function refreshEvms() {
      Restangular.one('ksevm').getList('evms').then(function (evms) {
        $scope.nEvms = evms.length;
        if (evms.length === 1) {
          $scope.evm = evms[0];
          // Set before the write's answer, so a second list answer cannot write the board again.
          if ($scope.batchMode && $scope.batchModeWritten === false) {
            $scope.write();
            $scope.batchModeWritten = true;
          }
        } else if (evms.length === 0) {
          $scope.batchModeWritten = false;
        }
      }, function () {
        console.log('Error talking to backend!!');
        addAlert('danger', 'Error connecting to EVM!');
      });
    }

    // Scheduled when the request goes out, not when it comes back: polls may overlap.
    function pollEVM() {
      refreshEvms();
      pollTimer = $timeout(pollEVM, 500);
    }

    $scope.read = function () {
      if (!loaded || !$scope.evm) {
        return;
      }
      paramsOf().one('params').get().then(function (params) {
        // The board layer's values for a memory that did not answer: nothing was read.
        if (params.Freq === -1 || params.Fwid === '????' || params.Swid === '????') {
          addAlert('danger', 'Read failure!');
          return;
        }
        $scope.settings.Fwid = params.Fwid.replace(/^FWID/, '');
        $scope.settings.Swid = params.Swid.replace(/^SWID/, '');
        $scope.settings.Sfreq = params.Freq;
        // An erased feature byte reads as 0xff: show the field empty.
        if (params.Features !== 0xff) {
          $scope.settings.FP = params.Features;
          $scope.hexFP = toHex(params.Features);
        } else {
          $scope.settings.FP = 0;
          $scope.hexFP = '';
        }
        addAlert('success', 'Read completed');
        if (params.Fwid === 'FWID') {
          addAlert('warning', 'Bad format for Hardware ID');
        }
        if (params.Swid === 'SWID') {
          addAlert('warning', 'Bad format for Hardware Tag');
        }
        console.log(params);
        console.log('Freq = ' + params.Freq);
      }, function () {
        addAlert('danger', 'Read failure!');
      });
    };

    $scope.write = function () {
      if (!loaded || !$scope.evm) {
        return;
      }
      var params = {
        Fwid: 'FWID' + $scope.settings.Fwid,
        Swid: 'SWID' + $scope.settings.Swid,
        Freq: toInt($scope.settings.Sfreq),
        Features: toInt($scope.settings.FP)
      };
      paramsOf().customPOST(params, 'params').then(function () {
        var ending = '';
        if ($scope.batchMode) {
          $scope.nFinished += 1;
          ending = '. Connect EVM#' + ($scope.nFinished + 1);
        }
        addAlert('success', 'EEPROM write finished successfully' + ending);
      }, function () {
        var ending = '';
        if ($scope.batchMode) {
          $scope.toggleBatchMode();
          ending = ' Exiting batch mode.';
        }
        addAlert('danger', 'EEPROM write failed!' + ending);
      });
    };

    $scope.save = function () {
      if (!loaded) {
        return;
      }
      // The selection lists deliver texts; the settings file holds numbers.
      $scope.settings.Addr = toInt($scope.settings.Addr);
      $scope.settings.Sfreq = toInt($scope.settings.Sfreq);
      console.log($scope.settings);
      Restangular.one('config').customPOST($scope.settings, 'settings').then(function () {
        addAlert('success', 'Settings saved');
      }, function () {
        addAlert('danger', 'Write to settings file failed!');
      });
    };

    $scope.changeFP = function () {
      if (!$scope.settings) {
        return;
      }
      $scope.settings.FP = toInt($scope.hexFP);
      console.log('FP=' + $scope.settings.FP);
    };

    $scope.toggleBatchMode = function () {
      $scope.batchMode = !$scope.batchMode;
      $scope.nFinished = 0;
      if ($scope.batchMode && $scope.nEvms === 1) {
        $scope.write();
        $scope.batchModeWritten = true;
      } else if ($scope.batchMode) {
        $scope.batchModeWritten = false;
        if ($scope.nEvms > 1) {
          addAlert('warning', 'Entering batch mode.  Connect exactly one EVM to begin');
        } else {
          addAlert('warning', 'Entering batch mode.  Double-check parameters and connect the first EVM');
        }
      } else {
        addAlert('warning', 'Exiting batch mode');
      }
    };

    $scope.exitApp = function () {
      // The base and the route give "/api//nw/stop/": the server redirects it to its clean form.
      Restangular.one('/nw/stop', $routeParams.sessionId).get();
    };

    $scope.closeAlert = function (id) {
      for (var i = 0; i < $scope.alerts.length; i++) {
        if ($scope.alerts[i].id === id) {
          $scope.alerts.splice(i, 1);
          return;
        }
      }
    };

    // A view left for another keeps no poll of its own running behind the new one.
    $scope.$on('$destroy', function () {
      $timeout.cancel(pollTimer);
    });

    $scope.batchMode = false;
    loadSettings();
    $scope.alerts = [];
    pollEVM();
  }]);
